// Where the assistant's database tools meet the chat turn: the factory that
// gives a turn the tools of its connection's database type.
#pragma once

#include "services/assistant/tool_dispatch.hpp"
#include "state/services.hpp"

namespace korvanest::app {

// Empty (no tools offered) until a tool catalogue is attached here.
services::assistant::ToolDispatcherFactory assistant_tool_factory(const state::Services& services);

}  // namespace korvanest::app
