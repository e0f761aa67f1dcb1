// A server's reply as the program reads it: the checks every reply passes
// before libmongoc sees it, then the documents of the reply (and of a
// cursor's batch) as result cells. No crash, no hang, and:
// - what the checks let through libbson takes too, and reads into cells
//   whole (never a malformed-document error);
// - every cell, in both forms, is text the page can read (valid UTF-8).
// The first input byte picks the form of the rest: 0 an OP_MSG body, 1 an
// OP_REPLY body, 2 one BSON document (modulo 3).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/document_cells.hpp"
#include "providers/database/mongodb/mongo_wire.hpp"
#include "support/app_error.hpp"

namespace mongo = korvanest::providers::database::mongodb;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::int32_t int32_at(std::string_view bytes, std::size_t at) {
  return mongo::read_wire_int32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
}

// The body section of an OP_MSG the checks passed.
std::string_view op_msg_body(std::string_view body) {
  std::size_t at = 4;
  while (at < body.size()) {
    const auto kind = static_cast<std::uint8_t>(body[at++]);
    const auto length = static_cast<std::size_t>(int32_at(body, at));
    if (kind == 0) return body.substr(at, length);
    at += length;
  }
  fault("a checked OP_MSG has no body section");
}

void check_cells(const mongo::BsonDocument& document) {
  const auto readable = [](const korvanest::domain::QueryResult& r) {
    for (const auto& column : r.columns) (void)nlohmann::json(column.name).dump();
    for (const auto& row : r.rows) {
      for (const auto& cell : row) (void)cell.dump();
    }
  };
  try {
    std::vector<mongo::BsonDocument> batch{document};
    readable(mongo::documents_to_result(batch));
    readable(mongo::mongo_chunk_result(batch, std::nullopt, 0, true));
    bson_iter_t cursor, first;
    if (bson_iter_init_find(&cursor, document.get(), "cursor") && BSON_ITER_HOLDS_DOCUMENT(&cursor) &&
        bson_iter_recurse(&cursor, &first) && bson_iter_find(&first, "firstBatch") && BSON_ITER_HOLDS_ARRAY(&first)) {
      std::vector<mongo::BsonDocument> documents;
      bson_iter_t item;
      if (bson_iter_recurse(&first, &item)) {
        while (bson_iter_next(&item)) {
          if (BSON_ITER_HOLDS_DOCUMENT(&item)) documents.push_back(mongo::BsonDocument::from_iter(item));
        }
      }
      readable(mongo::mongo_chunk_result(documents, std::nullopt, 0, false));
    }
  } catch (const korvanest::AppError&) {
    fault("a document the checks passed did not read into cells");
  } catch (const nlohmann::json::exception&) {
    fault("a cell is not text the page can read");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view document;
  switch (data[0] % 3) {
    case 0:
      if (mongo::check_reply_body(mongo::kOpMsg, mongo::kOpMsg, body)) return 0;
      document = op_msg_body(body);
      break;
    case 1:
      if (mongo::check_reply_body(mongo::kOpReply, mongo::kOpQuery, body)) return 0;
      document = body.substr(20);
      break;
    default:
      if (mongo::check_bson_document(body)) return 0;
      document = body;
  }
  bson_t* owned = bson_new_from_data(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  if (!owned) fault("libbson refused a document the checks passed");
  check_cells(mongo::BsonDocument(owned));
  return 0;
}
