// JSON imports: the items of the file's top-level array (or its single
// object) as rows, each member under its mapped column, in batches.
#include "services/import/import_service.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "services/database/read_only_guard.hpp"
#include "services/import/import_internal.hpp"
#include "services/import/json_items.hpp"
#include "services/import/row_import.hpp"

namespace korvanest::services::import {
namespace {

// The file's bytes, a piece at a time.
JsonItemReader::Source json_file_source(const std::string& path) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) {
    throw AppError::from_message(ErrorCode::IMPORT_002,
                                 std::string("Failed to read JSON file: ") + std::strerror(errno));
  }
  return [in](std::string& piece) {
    piece.resize(1 << 16);
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(in->gcount()));
    return !piece.empty();
  };
}

// An item's members as a row, each under its mapped column (moved out of
// the item), with the texts the reader kept where a column takes them.
json item_row(json& item, const ImportConfig& config, const RowImport& run, const JsonItemReader& reader) {
  json row = json::object();
  for (auto& [key, value] : item.items()) {
    if (auto target = mapped_name(config, key)) row[*target] = std::move(value);
  }
  // A JSON column takes an array or object with a number a double would
  // change as the file writes it.
  for (const auto& [key, written] : reader.document_texts()) {
    const auto target = mapped_name(config, key);
    if (!target || !(run.json_as_text(*target) || is_json_column(run.column_types(), *target))) continue;
    const auto it = row.find(*target);
    if (it != row.end() && it->is_structured()) *it = written;
  }
  if (run.has_json_text_columns()) {
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (!run.json_as_text(it.key()) || it->is_null()) continue;
      // A string is the document's text when it is JSON text (as the
      // exports write documents), else a JSON string.
      if (it->is_string() && json::accept(it->get_ref<const std::string&>())) continue;
      std::string text = it->dump();
      for (const auto& [key, written] : reader.number_texts()) {
        if (it->is_number_float() && mapped_name(config, key) == it.key()) text = written;
      }
      *it = std::move(text);
    }
  }
  // A number a double cannot hold as written goes as its text into a
  // column that keeps it exactly (numeric, decimal, text).
  for (const auto& [key, written] : reader.number_texts()) {
    const auto target = mapped_name(config, key);
    if (!target || !run.keeps_number_text(*target)) continue;
    const auto it = row.find(*target);
    if (it != row.end() && it->is_number_float()) *it = written;
  }
  return row;
}

}  // namespace

Task<ImportSummary> ImportService::import_json(ImportConfig config, ProgressSink sink) {
  control_->cancel_requested = false;
  refuse_conflict_mode(config);
  if (config.column_mapping) {
    std::vector<std::string> keys;
    for (const auto& [key, target] : *config.column_mapping) keys.push_back(key);
    refuse_shared_targets(config, keys);
  }
  co_await database::refuse_when_read_only(*database_, config.connection_id, "Importing data");
  // The counting pass checks the whole document before anything is written.
  std::uint64_t total = 0;
  {
    JsonItemReader counter(json_file_source(config.file_path));
    while (counter.skip()) {
    }
    total = counter.items_read();
  }
  auto reader = std::make_unique<JsonItemReader>(json_file_source(config.file_path));

  RowImport run(*this, config, std::move(sink));
  run.set_total(total);
  std::optional<AppError> failure;
  ImportSummary summary;
  try {
    co_await run.open();
    json item;
    std::uint64_t index = 0;
    while (reader->next(item)) {
      ++index;
      if (run.cancel_requested()) {
        run.set_cancelled();
        break;
      }
      if (!item.is_object()) {
        run.refuse(index, 0, std::nullopt, "item " + std::to_string(index) + ": Expected object");
        if (run.stopped()) break;
        run.progress(index);
        continue;
      }
      json row = item_row(item, config, run, *reader);
      if (row.empty()) {
        run.refuse(index, 0, std::nullopt, "item " + std::to_string(index) + ": Empty object");
        if (run.stopped()) break;
        continue;
      }
      if (run.add(PendingRow{std::move(row), index, 0})) co_await run.flush();
      if (run.stopped()) break;
      run.progress(index);
    }
    summary = co_await run.finish();
  } catch (const AppError& e) {
    failure = e;
  }
  co_await run.close();
  if (failure) throw *failure;
  co_return summary;
}

}  // namespace korvanest::services::import
