// The fixed table of named commands the front end may call.
#pragma once

#include <span>
#include <string_view>

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::app {

using SyncHandler = json (*)(api::CommandCall&);
using AsyncHandler = Task<json> (*)(api::CommandCall&);
using TextHandler = Task<api::JsonText> (*)(api::CommandCall&);

// Exactly one of sync/async/text is set. Sync commands answer on the calling
// thread before dispatch returns; async ones run as a task on the runtime;
// text ones too, answering with JSON text they have already written.
struct CommandEntry {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
  TextHandler text = nullptr;
};

std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup; null when the name is not in the table.
const CommandEntry* find_command(std::string_view name);

}  // namespace korvanest::app
