// Offsets go to and from the page in UTF-16 code units, as its editor counts
// them; the core cuts the text in bytes.
#include "api/database/scripts.hpp"

#include <algorithm>
#include <chrono>

#include "sql/script_cursor.hpp"
#include "services/sessions/query_script.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace scripts = services::sessions;
namespace sql = korvanest::sql;

// Byte offsets of a UTF-8 text turned into UTF-16 code units and back, in
// one forward pass for offsets that come in increasing order.
class Utf16Positions {
 public:
  explicit Utf16Positions(std::string_view text) : text_(text) {}

  std::size_t units_at(std::size_t byte) {
    byte = std::min(byte, text_.size());
    if (byte < byte_) rewind();
    while (byte_ < byte) step();
    return units_;
  }
  // The byte where the character holding the unit starts (a unit inside a
  // surrogate pair counts as its character's start).
  std::size_t byte_at(std::size_t units) {
    if (units < units_) rewind();
    while (byte_ < text_.size() && units_ + width(lead()) <= units) step();
    return byte_;
  }

 private:
  unsigned char lead() const { return static_cast<unsigned char>(text_[byte_]); }
  static std::size_t width(unsigned char c) { return c >= 0xF0 ? 2 : 1; }
  void step() {
    units_ += width(lead());
    ++byte_;
    while (byte_ < text_.size() && (lead() & 0xC0) == 0x80) ++byte_;
  }
  void rewind() { byte_ = units_ = 0; }

  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t units_ = 0;
};

domain::ExecuteOptions script_options_arg(CommandCall& call) {
  try {
    return domain::read_execute_options(call.find_arg("options"));
  } catch (const domain::JsonReadError& e) {
    call.fail_arg("options", e.what());
  }
}

bool script_kind_writes(domain::StatementKind kind) {
  return kind == domain::StatementKind::Write || kind == domain::StatementKind::Ddl;
}

// {index, start, end, sql, status, kind, rowsAffected, [info,] rowsReturned,
//  executionTimeMs, error: {code, message} | null, kept: text | null (a
//  rollback that could not undo every change says what stays)}; with_result adds
// "result": the statement's result (null when it has none).
void write_outcome(std::string& out, std::size_t index, const scripts::ScriptStatementOutcome& outcome,
                   Utf16Positions& positions, bool with_result) {
  json head = json::object();
  head["index"] = index;
  head["start"] = positions.units_at(outcome.statement.begin);
  head["end"] = positions.units_at(outcome.statement.end);
  head["sql"] = outcome.statement.text;
  head["status"] = std::string(scripts::script_statement_status_name(outcome.status));
  head["kind"] = nullptr;
  head["rowsAffected"] = nullptr;
  head["rowsReturned"] = nullptr;
  if (outcome.result) {
    const auto kind = outcome.result->kind;
    head["kind"] = std::string(domain::statement_kind_json_name(kind));
    if (script_kind_writes(kind)) head["rowsAffected"] = outcome.result->total_rows;
    else if (kind != domain::StatementKind::Tcl) head["rowsReturned"] = outcome.result->rows.size();
    if (outcome.result->info) head["info"] = *outcome.result->info;
  }
  head["executionTimeMs"] = std::chrono::duration<double, std::milli>(outcome.elapsed).count();
  head["error"] = nullptr;
  if (outcome.error) head["error"] = {{"code", outcome.error->code()}, {"message", outcome.error->message()}};
  head["kept"] = nullptr;
  if (outcome.result && outcome.result->kept) head["kept"] = *outcome.result->kept;
  std::string text = head.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!with_result) {
    out += text;
    return;
  }
  text.pop_back();
  out += text;
  out += ",\"result\":";
  if (outcome.result) domain::write_query_result_json(out, *outcome.result);
  else out += "null";
  out += '}';
}

}  // namespace

Task<JsonText> db_queries_execute_script(CommandCall& call) {
  scripts::ScriptRequest request;
  request.connection_id = call.string_arg("connectionId");
  request.script = call.string_arg("query");
  request.options = script_options_arg(call);
  request.continue_on_error = call.optional_arg<bool>("continueOnError").value_or(false);
  std::shared_ptr<shell::Channel> channel;
  if (const json* given = call.find_arg("onEvent"); given && !given->is_null()) channel = call.channel_arg("onEvent");
  const std::string script = request.script;

  // Each outcome goes to the page as soon as its statement has ended:
  // {"type":"statement","data":<outcome without its result>}.
  scripts::ScriptOutcomeHook hook;
  if (channel) {
    auto positions = std::make_shared<Utf16Positions>(script);
    hook = [channel, positions](std::size_t index, const scripts::ScriptStatementOutcome& outcome) {
      std::string message = "{\"type\":\"statement\",\"data\":";
      write_outcome(message, index, outcome, *positions, false);
      message += '}';
      channel->send_text(message);
    };
  }
  auto run = co_await scripts::run_query_script(call.services()->database_service, call.services()->session_service,
                                                std::move(request), std::move(hook));

  // {statements: [outcome with its result], cancelled, lastResultIndex}:
  // the last statement that returned rows, the one the grid shows.
  std::optional<std::size_t> last_result;
  for (std::size_t i = 0; i < run.statements.size(); ++i) {
    const auto& outcome = run.statements[i];
    if (outcome.result && !outcome.result->columns.empty()) last_result = i;
  }
  Utf16Positions positions(script);
  std::string out = "{\"statements\":[";
  for (std::size_t i = 0; i < run.statements.size(); ++i) {
    if (i) out += ',';
    write_outcome(out, i, run.statements[i], positions, true);
  }
  out += "],\"cancelled\":";
  out += run.cancelled ? "true" : "false";
  out += ",\"lastResultIndex\":";
  out += last_result ? std::to_string(*last_result) : "null";
  out += '}';
  co_return JsonText{std::move(out)};
}

Task<json> db_queries_script_statements(CommandCall& call) {
  const std::string connection_id = call.string_arg("connectionId");
  const std::string text = call.string_arg("query");
  std::optional<std::size_t> cursor;
  if (auto given = call.optional_arg<std::int64_t>("cursor")) {
    if (*given < 0) call.fail_arg("cursor", "invalid value: integer `" + std::to_string(*given) + "`, expected u64");
    cursor = static_cast<std::size_t>(*given);
  }
  auto handle = co_await call.services()->pool_manager->get_connection_provider(connection_id);
  const auto dialect = handle->immediate().sql_dialect();
  // {statements: [{start, end}], atCursor: index | null}; a text the
  // splitter refuses gives no statements and, as "refused", why the editor
  // cannot run it (the page then sends nothing).
  json out = json::object();
  out["statements"] = json::array();
  out["atCursor"] = nullptr;
  out["refused"] = nullptr;
  if (dialect == domain::ports::ParserDialect::None) co_return out;
  std::vector<sql::ScriptStatementSpan> spans;
  try {
    spans = sql::script_statement_spans(text, sql::to_sql_dialect(dialect));
  } catch (const AppError& e) {
    out["refused"] = sql::editor_refusal_message(e);
    co_return out;
  }
  Utf16Positions positions(text);
  std::optional<std::size_t> at;
  if (cursor) at = sql::statement_at_cursor(text, spans, positions.byte_at(*cursor));
  for (const auto& span : spans) {
    out["statements"].push_back({{"start", positions.units_at(span.begin)}, {"end", positions.units_at(span.end)}});
  }
  if (at) out["atCursor"] = *at;
  co_return out;
}

}  // namespace korvanest::api
