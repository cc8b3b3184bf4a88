// The compiler's view of the database's semantic catalog: a CompileCatalog over one snapshot
// of catalog::Catalog, with the relationship mapping texts parsed.
#pragma once

#include "compile/compile_catalog.hpp"

#include "../catalog/catalog.hpp"

#include <memory>

namespace vesk {
namespace compile {

// Takes the snapshot by value; the result does not refer to the catalog afterwards. A mapping
// text that does not parse makes that relationship unmapped (its use is then refused with a
// message naming it), never a compile of something else.
std::shared_ptr<const CompileCatalog> MakeCatalogAdapter(catalog::CatalogSnapshot snapshot);

} // namespace compile
} // namespace vesk
