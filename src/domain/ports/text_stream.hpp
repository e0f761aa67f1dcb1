// Rows as texts, for writers that need no values (CSV): an engine that can
// hand over its server's text per cell offers this beside its query port,
// so that an export of a million rows builds no value per cell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

// A page of rows as texts: each cell is NULL, a text value, a value of
// another kind (number, boolean, array, document) already written as the
// value road's JSON writes it, so that a writer gives the same bytes on
// either road, or the raw bytes of a binary value (whose value on the value
// road is the Base64 text of those bytes). Row by row, columns.size() cells
// per row, their bytes back to back in `data`; a large cell may instead
// stand where the engine's reader received it (`outside`), so that a value
// of a hundred megabytes is not copied on its way to the writer.
struct TextCell {
  enum class Kind : std::uint8_t { Null, Text, Rendered, Bytes };
  std::size_t offset = 0;  // into `data`, or the index in `outside`
  std::size_t size = 0;
  Kind kind = Kind::Null;
  bool outside = false;
};

struct TextPage {
  std::vector<domain::ResultColumn> columns;
  std::string data;
  std::vector<TextCell> cells;
  std::size_t rows = 0;
  // Texts of cells kept where they were read; valid while the consumer
  // holds the page.
  std::vector<std::string_view> outside;
  std::string_view text(const TextCell& cell) const {
    return cell.outside ? outside[cell.offset] : std::string_view(data).substr(cell.offset, cell.size);
  }
};

using TextPageConsumer = std::function<Task<void>(TextPage& page)>;

class TextStreamPort {
 public:
  virtual ~TextStreamPort() = default;
  // The statement's rows page by page, as texts. None, before anything
  // ran, when the engine has no such road for this statement: the caller
  // then streams values (execute_read_streaming). A consumer that throws
  // ends the stream.
  virtual Task<std::optional<StreamSummary>> execute_read_streaming_text(std::string sql, std::size_t rows_per_batch,
                                                                        TextPageConsumer consumer,
                                                                        std::optional<std::string> query_id) const = 0;
  // The same for a statement with bound values; by default an engine has
  // no such road for them.
  virtual Task<std::optional<StreamSummary>> execute_read_streaming_text_bound(std::string, std::vector<DbValue>,
                                                                              std::size_t, TextPageConsumer,
                                                                              std::optional<std::string>) const {
    co_return std::nullopt;
  }
  // The statement's rows as texts for a writer of the grid's JSON rows: a
  // Text cell is exactly the string the value road's value holds and a
  // Rendered cell exactly that value's JSON as append_json_value writes it
  // (arrays as JSON arrays, not their text), and the columns are described
  // as the value road describes them. None, before anything ran, where the
  // engine has no such road; by default none.
  virtual Task<std::optional<StreamSummary>> execute_read_streaming_grid_text(std::string, std::size_t,
                                                                             TextPageConsumer,
                                                                             std::optional<std::string>) const {
    co_return std::nullopt;
  }
};

}  // namespace korvanest::domain::ports
