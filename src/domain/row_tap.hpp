// Sees a read's rows while the engine still reads them: a large answer can
// go on its way in pieces instead of waiting for its last row. Rows come in
// the order of the result, each once, on the reading task; whoever receives
// the answer decides afterwards whether what it saw is the whole of it.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::domain {

class RowTap {
 public:
  virtual ~RowTap() = default;
  // The next rows of the result (converted values, as the answer holds them).
  virtual void rows(std::span<const std::vector<nlohmann::ordered_json>> rows) = 0;
};

}  // namespace korvanest::domain
