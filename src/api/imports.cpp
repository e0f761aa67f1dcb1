#include "api/imports.hpp"

#include "api/command_call_impl.hpp"
#include "services/import/import_service.hpp"
#include "shell/shell.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace im = services::import;

std::shared_ptr<im::ImportService> import_service(CommandCall& call) { return call.services()->import_service; }

// Without a shell the sink is empty and no progress is emitted. Otherwise the sink holds a bare
// pointer, so the shell must outlive the import that uses it.
im::ProgressSink import_progress_events(CommandCall& call) {
  shell::Shell* shell = call.shell();
  if (!shell) return {};
  return [shell](const im::ImportProgress& p) { shell->emit("import://progress", im::progress_json(p)); };
}

im::ImportConfig import_config_arg(CommandCall& call) {
  const json& value = call.json_arg("config");
  try {
    return im::read_import_config(value);
  } catch (const im::ConfigError& e) {
    // fail_arg has to leave by throwing: there is no config to return after this point.
    call.fail_arg("config", e.what());
  }
}

}  // namespace

Task<json> imports_preview_sql(CommandCall& call) {
  const std::string path = call.string_arg("filePath");
  const auto max_bytes = call.optional_arg<std::uint64_t>("maxBytes");
  co_return im::preview_sql_file(path, max_bytes);
}

Task<json> imports_preview(CommandCall& call) {
  auto service = import_service(call);
  const std::string path = call.string_arg("filePath");
  im::ImportFormat format{};
  try {
    // Has its own try block so that the error names "format" and not another argument.
    format = im::read_import_format(call.json_arg("format"));
  } catch (const im::ConfigError& e) {
    call.fail_arg("format", e.what());
  }
  const auto limit = call.arg<std::uint64_t>("limit");
  im::CsvPreviewOptions options;
  // An option that was not given stays empty, so the service can tell it from one that was set.
  options.delimiter = call.optional_arg<std::string>("delimiter");
  options.quote_char = call.optional_arg<std::string>("quoteChar");
  options.encoding = call.optional_arg<std::string>("encoding");
  co_return service->preview(path, options, format, limit);
}

Task<json> imports_from_csv(CommandCall& call) {
  auto service = import_service(call);
  auto config = import_config_arg(call);
  im::ProgressSink sink = import_progress_events(call);
  auto summary = co_await service->import_csv(std::move(config), std::move(sink));
  co_return im::summary_json(summary);
}

Task<json> imports_from_json(CommandCall& call) {
  auto service = import_service(call);
  auto config = import_config_arg(call);
  im::ProgressSink sink = import_progress_events(call);
  auto summary = co_await service->import_json(std::move(config), std::move(sink));
  co_return im::summary_json(summary);
}

Task<json> imports_from_sql(CommandCall& call) {
  auto service = import_service(call);
  // This command takes its arguments one by one instead of a "config" object, so the fields are
  // set here. The delimiter, quote character, batch size and conflict mode are fixed and cannot be
  // changed by the caller.
  im::ImportConfig config;
  config.connection_id = call.string_arg("connectionId");
  config.file_path = call.string_arg("filePath");
  config.database = call.optional_arg<std::string>("database");
  config.format = im::ImportFormat::Sql;
  config.options.delimiter = ",";
  config.options.quote_char = "\"";
  // No label: a byte-order mark decides, else UTF-8.
  config.options.batch_size = 1000;
  config.options.on_conflict = im::ImportConflictMode::Error;
  // Options are read leniently: a missing or non-object "options", or a value of the wrong type,
  // is ignored rather than refused. For example, "skipErrors": "true" is a string, so the default
  // setting stays.
  if (const json* options = call.find_arg("options"); options && options->is_object()) {
    const auto it = options->find("skipErrors");
    if (it != options->end() && it->is_boolean()) config.options.skip_errors = it->get<bool>();
    // An encoding the user chose for the dump.
    const auto enc = options->find("encoding");
    if (enc != options->end() && enc->is_string()) config.options.encoding = enc->get<std::string>();
  }
  im::ProgressSink sink = import_progress_events(call);
  auto summary = co_await service->import_sql(std::move(config), std::move(sink));
  co_return im::summary_json(summary);
}

Task<json> imports_from_excel(CommandCall& call) {
  auto service = import_service(call);
  auto config = import_config_arg(call);
  // Goes through the general import call and, unlike the three imports above, passes no progress
  // sink.
  auto summary = co_await service->import(std::move(config));
  co_return im::summary_json(summary);
}

Task<json> imports_cancel(CommandCall& call) {
  auto service = import_service(call);
  co_await service->cancel();
  co_return nullptr;
}

Task<json> imports_check_target(CommandCall& call) {
  auto service = import_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::optional<std::string> database = call.optional_arg<std::string>("database");
  std::string table = call.string_arg("tableName");
  auto warning = co_await service->rollback_warning(std::move(connection_id), std::move(database), std::move(table));
  // The "warning" key is present in either case, so a caller tests its value for null and not
  // whether it exists.
  co_return json{{"warning", warning ? json(*warning) : json(nullptr)}};
}

}  // namespace korvanest::api
