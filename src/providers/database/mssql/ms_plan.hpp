// The operator tree of an XML showplan: one node per RelOp element, nested
// as the elements are, labelled by PhysicalOp (LogicalOp as detail) with the
// estimated rows and subtree cost.
#pragma once

#include <optional>
#include <string_view>

#include "domain/schema_records.hpp"

namespace korvanest::providers::database::mssql {

// The first RelOp element of the text and everything inside it; none when
// the text holds no RelOp.
std::optional<domain::PlanNode> build_mssql_plan_tree(std::string_view plan);

}  // namespace korvanest::providers::database::mssql
