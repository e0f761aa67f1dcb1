// CSV imports: the file's header and records, the count for the progress,
// the streamed runs and the batches that take the rows a run cannot.
#include "services/import/import_service.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ports/copy_stream.hpp"
#include "domain/ports/row_insert_stream.hpp"
#include "providers/database/utils/sql/import_rows.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/import/csv_reader.hpp"
#include "services/import/encoding.hpp"
#include "services/import/import_internal.hpp"
#include "services/import/row_import.hpp"

namespace korvanest::services::import {
namespace {

// Whether COPY's CSV form can take the file's delimiter and quote: single
// printable ASCII bytes (or a tab delimiter), apart from each other.
bool copy_takes_csv(const CsvSettings& settings) {
  const auto printable = [](char c) { return c >= 0x20 && c < 0x7f; };
  return (printable(settings.delimiter) || settings.delimiter == '\t') && printable(settings.quote) &&
         settings.delimiter != settings.quote;
}

// A record read whole (the first one, read before the import knew its road)
// packed: written back in CSV, each field quoted where it was.
void pack_record(const CsvRecord& record, const CsvSettings& settings, PackedRecord& packed) {
  packed.own.clear();
  packed.fields.clear();
  packed.quote = settings.quote;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const std::string& field = record.fields[i];
    if (i) packed.own.push_back(settings.delimiter);
    PackedRecord::Field placed{packed.own.size(), 0, 0};
    const bool has_quote = field.find(settings.quote) != std::string::npos;
    if (has_quote) placed.flags |= PackedRecord::kHasQuote;
    if (record.quoted[i]) {
      packed.own.push_back(settings.quote);
      for (const char c : field) {
        packed.own.push_back(c);
        if (c == settings.quote) packed.own.push_back(c);
      }
      packed.own.push_back(settings.quote);
      placed.flags |= PackedRecord::kQuoted | PackedRecord::kAsWritten;
    } else {
      packed.own += field;
      if (!has_quote) placed.flags |= PackedRecord::kAsWritten;
    }
    placed.end = packed.own.size();
    packed.fields.push_back(placed);
  }
  packed.raw = packed.own;
  packed.line = record.line;
  packed.error = record.error;
}

void append_csv_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  out.append(text);
  out.push_back(quote);
}

// A column without a declared type (SQLite keeps any kind of value there).
bool untyped_column(const std::map<std::string, std::string>& types, const std::string& column) {
  const auto it = types.find(column);
  if (it == types.end()) return true;
  return it->second.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

Task<ImportSummary> ImportService::import_csv(ImportConfig config, ProgressSink sink) {
  control_->cancel_requested = false;
  refuse_conflict_mode(config);
  co_await database::refuse_when_read_only(*database_, config.connection_id, "Importing data");
  const CsvSettings settings{csv_delimiter(config.options.delimiter), csv_quote(config.options.quote_char)};
  const bool header = config.options.has_header;

  // Opened first, so that an unreadable file or an unknown encoding fails
  // before any connection work.
  auto file = std::make_unique<DecodedFile>(config.file_path, config.options.encoding);
  auto reader = std::make_unique<CsvReader>([f = file.get()](std::string& piece) { return f->read(piece); },
                                            settings);
  std::vector<std::string> names;
  CsvRecord record;
  bool have_first = false;  // without a header the first record is data
  if (reader->next(record)) {
    if (header) {
      if (record.error) {
        throw AppError::from_message(ErrorCode::IMPORT_003, "Failed to read CSV headers: " + *record.error);
      }
      names = record.fields;
    } else {
      for (std::size_t i = 0; i < record.fields.size(); ++i) names.push_back("col" + std::to_string(i + 1));
      have_first = true;
    }
  }
  refuse_shared_targets(config, names);
  // The total for the progress: a counting pass on a thread of its own,
  // beside the import, whose rows start at once; the progress tells the
  // total once it is known. It stops when the import ends first.
  auto counted = std::make_shared<RowCount>();
  auto count = [path = config.file_path, encoding = config.options.encoding, settings, header, counted] {
    try {
      DecodedFile counting(path, encoding);
      CsvReader counter([&counting](std::string& piece) { return counting.read(piece); }, settings);
      std::int64_t total = header ? -1 : 0;
      while (!counted->stop.load(std::memory_order_relaxed) && counter.skip()) ++total;
      if (!counted->stop.load(std::memory_order_relaxed)) counted->total.store(std::max<std::int64_t>(total, 0));
    } catch (const std::exception&) {
      // No total: the progress goes on without one.
    }
  };
  asio::post(Runtime::global().blocking_pool().get_executor(), std::move(count));
  struct StopCounting {
    std::shared_ptr<RowCount> counted;
    ~StopCounting() { counted->stop.store(true); }
  } stop_counting{counted};

  RowImport run(*this, config, std::move(sink));
  run.count_total(counted);
  std::optional<AppError> failure;
  ImportSummary summary;
  try {
    co_await run.open();
    // Each file column's target and whether it is a json column, once.
    std::vector<std::optional<std::string>> targets;
    std::vector<bool> json_target;
    for (const std::string& name : names) {
      targets.push_back(mapped_name(config, name));
      json_target.push_back(targets.back() && is_json_column(run.column_types(), *targets.back()));
    }
    std::uint64_t index = 0;
    if (run.can_stream(targets)) {
      // Runs of many batches, each one COPY made from the fields as they are
      // read. A run that cannot be completed goes back to its start, and its
      // rows and all after them take the batches below, which find and name
      // the row at fault exactly as if nothing had been streamed.
      std::vector<std::string> columns;
      std::vector<sql::CopyTextColumn> writers;
      for (const auto& target : targets) {
        const auto& types = run.column_types();
        const auto it = target ? types.find(*target) : types.end();
        writers.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second));
        if (target) columns.push_back(*target);
      }
      std::vector<sql::ImportTextColumn> converters;
      for (const auto& target : targets) {
        const auto& types = run.column_types();
        const auto it = target ? types.find(*target) : types.end();
        converters.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second),
                                run.keeps_unconverted_text() &&
                                    (it == types.end() || it->second != sql::kSqliteRowidType));
      }
      // Into PostgreSQL the rows go in CSV form with the file's own delimiter
      // and quote, where its fields can be passed on as they stand.
      std::vector<sql::CopyCsvColumn> csv_writers;
      for (const auto& target : targets) {
        const auto& types = run.column_types();
        const auto it = target ? types.find(*target) : types.end();
        csv_writers.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second));
      }
      const bool csv_copy = run.streams_by_copy() && copy_takes_csv(settings);
      const std::uint64_t run_rows = static_cast<std::uint64_t>(run.batch_size()) * 100;
      const auto& null_string = config.options.null_string;
      const bool skip_errors = config.options.skip_errors;
      bool ended = false;
      PackedRecord packed;
      // One record in COPY's text form: false when a field does not convert.
      const auto write_text = [&](std::string& buffer) {
        bool first = true;
        for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
          if (!targets[j]) continue;
          if (!first) buffer.push_back('\t');
          first = false;
          const std::string& field = record.fields[j];
          if ((field.empty() && !record.quoted[j]) || (null_string && field == *null_string)) {
            buffer += "\\N";
          } else if (!writers[j].append(buffer, field)) {
            return false;
          }
        }
        return true;
      };
      // A record of as many fields as columns, each going to one (none left
      // out) and no null string of the user's: where every field reads in CSV
      // as its text and the typed ones are in a form their columns read as
      // they stand, the record's own bytes go.
      const bool whole_records =
          !null_string && std::all_of(targets.begin(), targets.end(), [](const auto& t) { return t.has_value(); });
      std::vector<std::size_t> checked;
      for (std::size_t j = 0; j < csv_writers.size(); ++j) {
        if (!csv_writers[j].passes_all()) checked.push_back(j);
      }
      // The same in CSV form, from the packed record: a NULL is an empty field without quotes.
      const auto write_csv = [&](std::string& buffer) {
        const std::size_t row_start = buffer.size();
        if (whole_records && packed.size() == names.size() && packed.all_as_written() &&
            std::all_of(checked.begin(), checked.end(),
                        [&](std::size_t j) {
                          const std::string_view field = packed.field(j);
                          return (field.empty() && !packed.quoted(j)) || csv_writers[j].passes(field);
                        })) {
          if (packed.raw == "\\.") append_csv_quoted(buffer, "\\.", settings.quote);
          else buffer.append(packed.raw);
          return true;
        }
        std::size_t written = 0;
        for (std::size_t j = 0; j < packed.size() && j < names.size(); ++j) {
          if (!targets[j]) continue;
          if (written++) buffer.push_back(settings.delimiter);
          const std::string_view field = packed.field(j);
          if ((field.empty() && !packed.quoted(j)) || (null_string && field == *null_string)) continue;
          if (!csv_writers[j].append(buffer, field, packed.quoted(j), packed.has_quote(j), settings.quote,
                                     settings.delimiter)) {
            return false;
          }
        }
        // A line of only "\." ends COPY's data: a field of that text goes in quotes.
        if (written == 1 && std::string_view(buffer).substr(row_start) == "\\.") {
          buffer.resize(row_start);
          append_csv_quoted(buffer, "\\.", settings.quote);
        }
        return true;
      };
      for (;;) {
        const std::uint64_t run_start = index;
        std::uint64_t rows = 0;
        domain::ports::CopySource pull = [&](std::string& buffer) {
          while (buffer.size() < (1u << 18)) {
            if (rows >= run_rows) return domain::ports::CopyStep::End;
            if (csv_copy && have_first) {
              pack_record(record, settings, packed);
            } else if (csv_copy ? !reader->next_packed(packed) : (!have_first && !reader->next(record))) {
              ended = true;
              return domain::ports::CopyStep::End;
            }
            have_first = false;
            ++index;
            if (run.cancel_requested()) {
              run.set_cancelled();
              return domain::ports::CopyStep::Abort;
            }
            if (const auto& error = csv_copy ? packed.error : record.error) {
              // Without "skip errors" the batches must tell whether a row
              // before it is refused first.
              if (!skip_errors) return domain::ports::CopyStep::Abort;
              run.refuse(index, csv_copy ? packed.line : record.line, std::nullopt, "Parse error: " + *error);
              run.progress(index);
              continue;
            }
            const std::size_t row_start = buffer.size();
            if (!(csv_copy ? write_csv(buffer) : write_text(buffer))) {
              buffer.resize(row_start);
              return domain::ports::CopyStep::Abort;
            }
            buffer.push_back('\n');
            run.set_streaming(++rows);
            run.progress(index);
          }
          return domain::ports::CopyStep::More;
        };
        // SQLite runs the rows on its own thread: the progress goes out
        // between runs. MariaDB reads them in this task, as COPY does.
        const bool progress_in_pull = run.streams_in_task();
        domain::ports::RowSource insert_pull = [&](std::vector<DbValue>& values) {
          if (rows >= run_rows) return domain::ports::RowStep::End;
          for (;;) {
            if (!have_first && !reader->next(record)) {
              ended = true;
              return domain::ports::RowStep::End;
            }
            have_first = false;
            ++index;
            if (run.cancel_requested()) {
              run.set_cancelled();
              return domain::ports::RowStep::Abort;
            }
            if (!record.error) break;
            if (!skip_errors) return domain::ports::RowStep::Abort;
            run.refuse(index, record.line, std::nullopt, "Parse error: " + *record.error);
            if (progress_in_pull) run.progress(index);
          }
          for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
            if (!targets[j]) continue;
            const std::string& field = record.fields[j];
            if ((field.empty() && !record.quoted[j]) || (null_string && field == *null_string)) {
              values.emplace_back();
              continue;
            }
            try {
              auto value = converters[j].value(field, record.quoted[j]);
              values.push_back(value ? std::move(*value) : DbValue());
            } catch (const AppError&) {
              return domain::ports::RowStep::Abort;
            }
          }
          run.set_streaming(++rows);
          if (progress_in_pull) run.progress(index);
          return domain::ports::RowStep::Row;
        };
        RowImport::StreamEnd end = RowImport::StreamEnd::Unavailable;
        if (run.streams_by_copy()) {
          end = co_await run.stream_copy(columns, std::move(pull), csv_copy ? std::optional(settings) : std::nullopt);
        } else {
          end = co_await run.stream_inserts(columns, std::move(insert_pull));
        }
        run.progress_now();
        if (end == RowImport::StreamEnd::Done) {
          if (ended) break;
          continue;
        }
        if (end == RowImport::StreamEnd::Over) {
          ended = true;
          break;
        }
        if (end == RowImport::StreamEnd::Replay) {
          // The file again from the run's first record.
          file = std::make_unique<DecodedFile>(config.file_path, config.options.encoding);
          reader = std::make_unique<CsvReader>([f = file.get()](std::string& piece) { return f->read(piece); },
                                               settings);
          if (header) reader->skip();
          if (!names.empty()) reader->expect_fields(names.size());
          for (std::uint64_t i = 0; i < run_start; ++i) reader->skip();
          index = run_start;
          have_first = false;
        }
        ended = false;
        break;
      }
      if (ended) {
        summary = co_await run.finish();
        co_await run.close();
        co_return summary;
      }
    }
    for (;;) {
      if (!have_first && !reader->next(record)) break;
      have_first = false;
      ++index;
      if (run.cancel_requested()) {
        run.set_cancelled();
        break;
      }
      if (record.error) {
        run.refuse(index, record.line, std::nullopt, "Parse error: " + *record.error);
        if (run.stopped()) break;
        run.progress(index);
        continue;
      }
      json row = json::object();
      // Room for every column first: the object's entries cannot be moved
      // when it grows, only copied.
      row.get_ref<json::object_t&>().reserve(names.size());
      std::optional<std::string> bad_column;
      std::string bad_detail;
      for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
        const auto& target = targets[j];
        if (!target) continue;
        std::string& field = record.fields[j];
        const bool quoted = record.quoted[j];
        if ((field.empty() && !quoted) || (config.options.null_string && field == *config.options.null_string)) {
          row[*target] = nullptr;
        } else if (json_target[j]) {
          // The document's text, checked here and sent as it stands.
          try {
            const json checked = json::parse(field, nullptr, true, false);
            (void)checked;
          } catch (const json::parse_error& e) {
            bad_column = *target;
            bad_detail = std::string("not valid JSON: ") + e.what();
            break;
          }
          row[*target] = std::move(field);
        } else if (!quoted && run.keeps_unconverted_text() && sql::is_hex_bytes_field(field)) {
          // SQLite: the exports' form of a BLOB outside a BLOB column.
          std::vector<std::uint8_t> bytes;
          bytes.reserve((field.size() - 2) / 2);
          for (std::size_t k = 2; k + 1 < field.size(); k += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(field.substr(k, 2), nullptr, 16)));
          }
          row[*target] = json::binary(std::move(bytes));
        } else if (!quoted && run.keeps_unconverted_text() && untyped_column(run.column_types(), *target) &&
                   sql::is_number_literal(field)) {
          // SQLite: an unquoted number into a column without a type is that
          // number (a text that reads as one comes quoted).
          row[*target] = json::parse(field);
        } else {
          // Kept as text: the column's declared type decides the conversion.
          row[*target] = std::move(field);
        }
      }
      if (bad_column) {
        run.refuse(index, record.line, bad_column,
                   "line " + std::to_string(record.line) + ", column '" + *bad_column + "': " + bad_detail);
        if (run.stopped()) break;
        run.progress(index);
        continue;
      }
      if (!row.empty()) {
        if (run.add(PendingRow{std::move(row), index, record.line})) co_await run.flush();
        if (run.stopped()) break;
      }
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
