#include "shell/call_message.hpp"

#include "support/strict_json.hpp"

namespace korvanest::shell {

CallMessage read_call_message(std::string_view text) {
  CallMessage out;
  std::optional<strict_json::Duplicate> duplicate;
  try {
    out.message = strict_json::parse_noting_duplicate(text, duplicate);
  } catch (const strict_json::DecodeError&) {
    out.message = nullptr;
    out.malformed = true;
    return out;
  }
  // Inside the arguments: the argument holding it (or the argument given
  // twice) is the one its command names.
  const bool in_args = out.message.is_object() && duplicate && !duplicate->path.empty() &&
                       duplicate->path.front() == "args";
  if (!out.message.is_object() || (duplicate && !in_args)) {
    out.message = nullptr;
    out.malformed = true;
    return out;
  }
  if (duplicate) {
    const std::string& key = duplicate->path.size() > 1 ? duplicate->path[1] : duplicate->key;
    out.args_fault = ArgFault{key, "duplicate field `" + duplicate->key + "`"};
  }
  return out;
}

}  // namespace korvanest::shell
