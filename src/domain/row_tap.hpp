// Sees a read's rows while the engine still reads them: a large answer can
// go on its way in pieces instead of waiting for its last row. Rows come in
// the order of the result, each once, on the reading task; whoever receives
// the answer decides afterwards whether what it saw is the whole of it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::domain {

class RowTap {
 public:
  virtual ~RowTap() = default;
  // The next rows of the result (converted values, as the answer holds them).
  virtual void rows(std::span<const std::vector<nlohmann::ordered_json>> rows) = 0;
};

// Keeps a read's rows out of its answer once they are more than the page
// takes whole: the answer then says only where they are kept. Rows come in
// order, each once, from the first of the result, on the reading task.
class RowSpill {
 public:
  virtual ~RowSpill() = default;
  virtual void rows(const std::vector<std::vector<nlohmann::ordered_json>>& rows) = 0;
  // Every row has come; they can all be read.
  virtual void finish() = 0;
  // The name the page reads the kept rows by.
  virtual const std::string& id() const = 0;
};

}  // namespace korvanest::domain
