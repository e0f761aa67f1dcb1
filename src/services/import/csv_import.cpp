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
#include "sql/import_rows.hpp"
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

// The file being imported: its reader, the record read last, and where each
// of its columns goes in the table.
struct CsvFile {
  // Opens the file and reads the first record: the header, or without one
  // the first data record, the columns then named col1, col2, ...
  explicit CsvFile(const ImportConfig& given);
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  // The next data record into `record` (the first one again where it is
  // data); false at the end of the file.
  bool next_record();
  // The same, packed; a first record read whole is packed from `record`.
  bool next_packed(PackedRecord& packed);
  // The file again, read up to the record after the first `records` ones.
  void reopen_at(std::uint64_t records);
  // Each file column's table column, and whether it is a json column.
  void find_targets(const RowImport& run);

  const ImportConfig& config;
  const CsvSettings settings;
  const bool header;
  std::unique_ptr<DecodedFile> file;
  std::unique_ptr<CsvReader> reader;
  std::vector<std::string> names;
  CsvRecord record;
  bool have_first = false;  // without a header the first record is data
  std::uint64_t index = 0;  // the data records read so far
  std::vector<std::optional<std::string>> targets;
  std::vector<bool> json_target;

 private:
  void open();
};

CsvFile::CsvFile(const ImportConfig& given)
    : config(given),
      settings{csv_delimiter(given.options.delimiter), csv_quote(given.options.quote_char)},
      header(given.options.has_header) {
  open();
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
}

void CsvFile::open() {
  file = std::make_unique<DecodedFile>(config.file_path, config.options.encoding);
  reader = std::make_unique<CsvReader>([f = file.get()](std::string& piece) { return f->read(piece); }, settings);
}

bool CsvFile::next_record() {
  if (!have_first && !reader->next(record)) return false;
  have_first = false;
  ++index;
  return true;
}

bool CsvFile::next_packed(PackedRecord& packed) {
  if (have_first) {
    pack_record(record, settings, packed);
  } else if (!reader->next_packed(packed)) {
    return false;
  }
  have_first = false;
  ++index;
  return true;
}

void CsvFile::reopen_at(std::uint64_t records) {
  open();
  if (header) reader->skip();
  if (!names.empty()) reader->expect_fields(names.size());
  for (std::uint64_t i = 0; i < records; ++i) reader->skip();
  index = records;
  have_first = false;
}

void CsvFile::find_targets(const RowImport& run) {
  for (const std::string& name : names) {
    targets.push_back(mapped_name(config, name));
    json_target.push_back(targets.back() && is_json_column(run.column_types(), *targets.back()));
  }
}

// The total for the progress: a counting pass on a thread of its own,
// beside the import, whose rows start at once; the progress tells the
// total once it is known.
std::shared_ptr<RowCount> start_counting(const CsvFile& csv) {
  auto counted = std::make_shared<RowCount>();
  auto count = [path = csv.config.file_path, encoding = csv.config.options.encoding, settings = csv.settings,
                header = csv.header, counted] {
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
  return counted;
}

// Stops the count when the import ends first.
struct StopCounting {
  std::shared_ptr<RowCount> counted;
  ~StopCounting() { counted->stop.store(true); }
};

// The file's rows in runs of many batches, each one COPY (PostgreSQL) or one
// prepared INSERT (SQLite, MariaDB) made from the fields as they are read. A
// run that cannot be completed goes back to its start, and its rows and all
// after them are left to the batches, which find and name the row at fault
// exactly as if nothing had been streamed.
class CsvRuns {
 public:
  CsvRuns(CsvFile& csv, RowImport& run);

  // Sends the runs; true when they took the file to its end (or the import
  // cannot go on), false when the batches take the records from `csv` on.
  Task<bool> stream();

 private:
  // One record in COPY's text form: false when a field does not convert.
  bool write_text(std::string& buffer);
  // The same in CSV form, from the packed record: a NULL is an empty field
  // without quotes.
  bool write_csv(std::string& buffer);
  // The run's rows for COPY, and for the prepared INSERT.
  domain::ports::CopyStep pull_copy(std::string& buffer);
  domain::ports::RowStep pull_row(std::vector<DbValue>& values);

  CsvFile& csv_;
  RowImport& run_;
  const std::optional<std::string>& null_string_;
  const bool skip_errors_;
  std::vector<std::string> columns_;
  std::vector<sql::CopyTextColumn> writers_;
  std::vector<sql::ImportTextColumn> converters_;
  std::vector<sql::CopyCsvColumn> csv_writers_;
  // Into PostgreSQL the rows go in CSV form with the file's own delimiter
  // and quote, where its fields can be passed on as they stand.
  bool csv_copy_ = false;
  std::uint64_t run_rows_ = 0;
  // A record of as many fields as columns, each going to one (none left
  // out) and no null string of the user's: where every field reads in CSV
  // as its text and the typed ones are in a form their columns read as
  // they stand, the record's own bytes go.
  bool whole_records_ = false;
  std::vector<std::size_t> checked_;  // the columns whose fields must be looked at
  // SQLite runs the rows on its own thread: the progress goes out
  // between runs. MariaDB reads them in this task, as COPY does.
  bool progress_in_pull_ = false;
  PackedRecord packed_;
  std::uint64_t rows_ = 0;  // of the running run
  bool ended_ = false;      // the file's end was reached
};

CsvRuns::CsvRuns(CsvFile& csv, RowImport& run)
    : csv_(csv),
      run_(run),
      null_string_(csv.config.options.null_string),
      skip_errors_(csv.config.options.skip_errors) {
  const auto& types = run_.column_types();
  for (const auto& target : csv_.targets) {
    const auto it = target ? types.find(*target) : types.end();
    writers_.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second));
    if (target) columns_.push_back(*target);
  }
  for (const auto& target : csv_.targets) {
    const auto it = target ? types.find(*target) : types.end();
    converters_.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second),
                             run_.keeps_unconverted_text() &&
                                 (it == types.end() || it->second != sql::kSqliteRowidType));
  }
  for (const auto& target : csv_.targets) {
    const auto it = target ? types.find(*target) : types.end();
    csv_writers_.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second));
  }
  csv_copy_ = run_.streams_by_copy() && copy_takes_csv(csv_.settings);
  run_rows_ = static_cast<std::uint64_t>(run_.batch_size()) * 100;
  whole_records_ = !null_string_ && std::all_of(csv_.targets.begin(), csv_.targets.end(),
                                                [](const auto& t) { return t.has_value(); });
  for (std::size_t j = 0; j < csv_writers_.size(); ++j) {
    if (!csv_writers_[j].passes_all()) checked_.push_back(j);
  }
  progress_in_pull_ = run_.streams_in_task();
}

Task<bool> CsvRuns::stream() {
  for (;;) {
    const std::uint64_t run_start = csv_.index;
    rows_ = 0;
    RowImport::StreamEnd end = RowImport::StreamEnd::Unavailable;
    if (run_.streams_by_copy()) {
      domain::ports::CopySource pull = [this](std::string& buffer) { return pull_copy(buffer); };
      end = co_await run_.stream_copy(columns_, std::move(pull),
                                      csv_copy_ ? std::optional(csv_.settings) : std::nullopt);
    } else {
      domain::ports::RowSource pull = [this](std::vector<DbValue>& values) { return pull_row(values); };
      end = co_await run_.stream_inserts(columns_, std::move(pull));
    }
    run_.progress_now();
    if (end == RowImport::StreamEnd::Done) {
      if (ended_) co_return true;
      continue;
    }
    if (end == RowImport::StreamEnd::Over) co_return true;
    // The file again from the run's first record.
    if (end == RowImport::StreamEnd::Replay) csv_.reopen_at(run_start);
    co_return false;
  }
}

bool CsvRuns::write_text(std::string& buffer) {
  const CsvRecord& record = csv_.record;
  bool first = true;
  for (std::size_t j = 0; j < record.fields.size() && j < csv_.names.size(); ++j) {
    if (!csv_.targets[j]) continue;
    if (!first) buffer.push_back('\t');
    first = false;
    const std::string& field = record.fields[j];
    if ((field.empty() && !record.quoted[j]) || (null_string_ && field == *null_string_)) {
      buffer += "\\N";
    } else if (!writers_[j].append(buffer, field)) {
      return false;
    }
  }
  return true;
}

bool CsvRuns::write_csv(std::string& buffer) {
  const CsvSettings& settings = csv_.settings;
  const std::size_t row_start = buffer.size();
  if (whole_records_ && packed_.size() == csv_.names.size() && packed_.all_as_written() &&
      std::all_of(checked_.begin(), checked_.end(), [&](std::size_t j) {
        const std::string_view field = packed_.field(j);
        return (field.empty() && !packed_.quoted(j)) || csv_writers_[j].passes(field);
      })) {
    if (packed_.raw == "\\.") append_csv_quoted(buffer, "\\.", settings.quote);
    else buffer.append(packed_.raw);
    return true;
  }
  std::size_t written = 0;
  for (std::size_t j = 0; j < packed_.size() && j < csv_.names.size(); ++j) {
    if (!csv_.targets[j]) continue;
    if (written++) buffer.push_back(settings.delimiter);
    const std::string_view field = packed_.field(j);
    if ((field.empty() && !packed_.quoted(j)) || (null_string_ && field == *null_string_)) continue;
    if (!csv_writers_[j].append(buffer, field, packed_.quoted(j), packed_.has_quote(j), settings.quote,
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
}

domain::ports::CopyStep CsvRuns::pull_copy(std::string& buffer) {
  while (buffer.size() < (1u << 18)) {
    if (rows_ >= run_rows_) return domain::ports::CopyStep::End;
    if (!(csv_copy_ ? csv_.next_packed(packed_) : csv_.next_record())) {
      ended_ = true;
      return domain::ports::CopyStep::End;
    }
    if (run_.cancel_requested()) {
      run_.set_cancelled();
      return domain::ports::CopyStep::Abort;
    }
    if (const auto& error = csv_copy_ ? packed_.error : csv_.record.error) {
      // Without "skip errors" the batches must tell whether a row
      // before it is refused first.
      if (!skip_errors_) return domain::ports::CopyStep::Abort;
      run_.refuse(csv_.index, csv_copy_ ? packed_.line : csv_.record.line, std::nullopt, "Parse error: " + *error);
      run_.progress(csv_.index);
      continue;
    }
    const std::size_t row_start = buffer.size();
    if (!(csv_copy_ ? write_csv(buffer) : write_text(buffer))) {
      buffer.resize(row_start);
      return domain::ports::CopyStep::Abort;
    }
    buffer.push_back('\n');
    run_.set_streaming(++rows_);
    run_.progress(csv_.index);
  }
  return domain::ports::CopyStep::More;
}

domain::ports::RowStep CsvRuns::pull_row(std::vector<DbValue>& values) {
  if (rows_ >= run_rows_) return domain::ports::RowStep::End;
  const CsvRecord& record = csv_.record;
  for (;;) {
    if (!csv_.next_record()) {
      ended_ = true;
      return domain::ports::RowStep::End;
    }
    if (run_.cancel_requested()) {
      run_.set_cancelled();
      return domain::ports::RowStep::Abort;
    }
    if (!record.error) break;
    if (!skip_errors_) return domain::ports::RowStep::Abort;
    run_.refuse(csv_.index, record.line, std::nullopt, "Parse error: " + *record.error);
    if (progress_in_pull_) run_.progress(csv_.index);
  }
  for (std::size_t j = 0; j < record.fields.size() && j < csv_.names.size(); ++j) {
    if (!csv_.targets[j]) continue;
    const std::string& field = record.fields[j];
    if ((field.empty() && !record.quoted[j]) || (null_string_ && field == *null_string_)) {
      values.emplace_back();
      continue;
    }
    try {
      auto value = converters_[j].value(field, record.quoted[j]);
      values.push_back(value ? std::move(*value) : DbValue());
    } catch (const AppError&) {
      return domain::ports::RowStep::Abort;
    }
  }
  run_.set_streaming(++rows_);
  if (progress_in_pull_) run_.progress(csv_.index);
  return domain::ports::RowStep::Row;
}

// A field that does not go into its column, and why.
struct BadField {
  std::string column;
  std::string detail;
};

// The record's fields as a row of the table's columns, moved out of the
// record: kept as text for the column's declared type to convert, a json
// column's field checked as JSON. A field that is not JSON stops the row.
std::optional<BadField> fill_row(CsvFile& csv, const RowImport& run, json& row) {
  CsvRecord& record = csv.record;
  const auto& null_string = csv.config.options.null_string;
  for (std::size_t j = 0; j < record.fields.size() && j < csv.names.size(); ++j) {
    const auto& target = csv.targets[j];
    if (!target) continue;
    std::string& field = record.fields[j];
    const bool quoted = record.quoted[j];
    if ((field.empty() && !quoted) || (null_string && field == *null_string)) {
      row[*target] = nullptr;
    } else if (csv.json_target[j]) {
      // The document's text, checked here and sent as it stands.
      try {
        const json checked = json::parse(field, nullptr, true, false);
        (void)checked;
      } catch (const json::parse_error& e) {
        return BadField{*target, std::string("not valid JSON: ") + e.what()};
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
  return std::nullopt;
}

// The records from `csv` on, in batches of rows; a record that cannot be
// read, or a field that does not go into its column, is refused by its line.
Task<void> add_records(CsvFile& csv, RowImport& run) {
  while (csv.next_record()) {
    const std::uint64_t index = csv.index;
    const CsvRecord& record = csv.record;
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
    row.get_ref<json::object_t&>().reserve(csv.names.size());
    if (auto bad = fill_row(csv, run, row)) {
      run.refuse(index, record.line, bad->column,
                 "line " + std::to_string(record.line) + ", column '" + bad->column + "': " + bad->detail);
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
}

}  // namespace

Task<ImportSummary> ImportService::import_csv(ImportConfig config, ProgressSink sink) {
  control_->cancel_requested = false;
  refuse_conflict_mode(config);
  co_await database::refuse_when_read_only(*database_, config.connection_id, "Importing data");
  // Opened first, so that an unreadable file or an unknown encoding fails
  // before any connection work.
  CsvFile csv(config);
  refuse_shared_targets(config, csv.names);
  // The count stops when the import ends first.
  const std::shared_ptr<RowCount> counted = start_counting(csv);
  StopCounting stop_counting{counted};

  RowImport run(*this, config, std::move(sink));
  run.count_total(counted);
  std::optional<AppError> failure;
  ImportSummary summary;
  try {
    co_await run.open();
    csv.find_targets(run);
    bool ended = false;
    if (run.can_stream(csv.targets)) {
      CsvRuns runs(csv, run);
      ended = co_await runs.stream();
    }
    if (ended) {
      summary = co_await run.finish();
      co_await run.close();
      co_return summary;
    }
    co_await add_records(csv, run);
    summary = co_await run.finish();
  } catch (const AppError& e) {
    failure = e;
  }
  co_await run.close();
  if (failure) throw *failure;
  co_return summary;
}

}  // namespace korvanest::services::import
