// Reading of the message the page posts for a call:
//   {"key": ..., "kind": "invoke", "name": ..., "args": {...}}
// in one pass. A member given twice is never silently read as the later one:
// inside "args" it becomes the call's argument fault, which the command
// answers with its argument error; in the message itself it makes the call
// malformed.
#pragma once

#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace korvanest::shell {

struct CallMessage {
  json message;  // the message object; null when malformed
  std::optional<ArgFault> args_fault;
  bool malformed = false;  // not JSON, not an object, or a member of the message given twice
};

CallMessage read_call_message(std::string_view text);

}  // namespace korvanest::shell
