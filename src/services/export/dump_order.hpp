// The order in which a dump writes objects that depend on one another:
// tables after the tables their foreign keys point at (when the engine
// checks keys while the rows go in), views after the views they read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvanest::services::export_ {

struct DependencyOrder {
  std::vector<std::size_t> order;  // indexes into the input
  bool cycle = false;              // some object depends on itself, or objects on each other
};

// `depends_on[i]` lists the indexes object i needs before it. Each object
// comes after everything it needs; otherwise the listing order stays. Where a
// cycle leaves no object ready, the first remaining one goes next. An object
// that needs itself is a cycle too, though it does not change the order.
DependencyOrder order_by_dependencies(const std::vector<std::vector<std::size_t>>& depends_on);

// Whether `text` names `name` as a word: the raw name (letters compared
// without case) not touching another identifier character, or `quoted`, its
// quoted form, anywhere.
bool mentions_name(std::string_view text, std::string_view name, std::string_view quoted);

}  // namespace korvanest::services::export_
