// The compiler's view of the database's semantic catalog: a CompileCatalog over one snapshot
// of catalog::Catalog, with the relationship mapping texts parsed.
#pragma once

#include "compile/compile_catalog.hpp"

#include "../catalog/catalog.hpp"

#include <functional>
#include <memory>

namespace vesk {
namespace compile {

// Answers whether a registered foreign key's data holds now (table, column of the child).
using ForeignKeyConfirmer = std::function<bool(const std::string &table, const std::string &column)>;

// Takes the snapshot by value; the result does not refer to the catalog afterwards. A mapping
// text that does not parse makes that relationship unmapped (its use is then refused with a
// message naming it), never a compile of something else. Without `confirm`, no foreign key's
// data counts as holding.
std::shared_ptr<const CompileCatalog> MakeCatalogAdapter(catalog::CatalogSnapshot snapshot,
                                                         ForeignKeyConfirmer confirm = nullptr);

} // namespace compile
} // namespace vesk
