"""Physical schema: concept tables, the column cache and catalog registration."""

from .catalog import Catalog
from .catalog_batch import CatalogBatch

__all__ = ["Catalog", "CatalogBatch"]
