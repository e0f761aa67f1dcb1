#include "app/assistant_tools.hpp"

namespace korvanest::app {

services::assistant::ToolDispatcherFactory assistant_tool_factory(const state::Services& services) {
  (void)services;
  return {};
}

}  // namespace korvanest::app
