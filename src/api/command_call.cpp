/*
 * Gives handlers their arguments, services and channels, and words the errors for bad input. The
 * lookups build on find_arg: json_arg turns its null into an error, and the typed readers convert
 * what json_arg returns. Refusals of arguments go through fail_arg, so they share one text form
 * that names the key and the command.
 */
#include "api/command_call.hpp"

namespace korvanest::api {

std::shared_ptr<state::Services> CommandCall::services() const {
  if (!services_) {
    throw ShellTextError("state not managed for field `services` on command `" + call_.name +
                         "`. You must call `.manage()` before using this command");
  }
  return services_;
}

const json* CommandCall::find_arg(std::string_view key) const {
  // Arguments that are not an object act as if each key were missing, which also keeps find off
  // other JSON kinds.
  if (!call_.args.is_object()) return nullptr;
  auto it = call_.args.find(key);
  return it == call_.args.end() ? nullptr : &*it;
}

const json& CommandCall::json_arg(std::string_view key) const {
  const json* value = find_arg(key);
  if (!value) fail_arg(key, "command " + call_.name + " missing required key " + std::string(key));
  return *value;
}

std::string CommandCall::string_arg(std::string_view key) const { return arg<std::string>(key); }

std::shared_ptr<shell::Channel> CommandCall::channel_arg(std::string_view key) const {
  const json& value = json_arg(key);
  // A call without a shell and a value the shell does not resolve end in the same argument error.
  std::shared_ptr<shell::Channel> channel = call_.shell ? call_.shell->channel_from_arg(value) : nullptr;
  if (!channel) fail_arg(key, "invalid channel reference");
  return channel;
}

void CommandCall::fail_arg(std::string_view key, std::string_view reason) const {
  throw ShellTextError("invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " +
                       std::string(reason));
}

void CommandCall::check_read_args() const {
  if (call_.args_fault) fail_arg(call_.args_fault->key, call_.args_fault->reason);
}

std::string json_type_error(const json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case json::value_t::null: found = "null"; break;
    case json::value_t::boolean: found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
    case json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
    // dump writes the quotes and escapes itself, so the text abc reads as string "abc"; numbers
    // get backticks instead, as in integer `5`.
    case json::value_t::string: found = "string " + value.dump(); break;
    case json::value_t::array: found = "sequence"; break;
    case json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace korvanest::api
