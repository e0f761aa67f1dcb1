// The argument conventions every tool shares: when a text or integer
// argument counts as present, integer clamping, and the texts of a failed
// port call. Also the base of the tool classes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/assistant/tools/tool_catalogue.hpp"

namespace korvanest::services::assistant::tools {

// The key's value when the input is an object and the value a JSON string.
std::optional<std::string> text_argument(const json& input, std::string_view key);

struct IntegerRule {
  std::uint32_t default_value;
  std::uint32_t maximum;
  bool zero_stays_zero = false;
};
// A non-negative JSON integer, clamped to the maximum (0 becomes 1 unless
// the rule keeps it); anything else gives the default.
std::uint32_t integer_argument(const json& input, std::string_view key, IntegerRule rule);

// "{tool} failed [{code}]: {message}".
std::string port_failure_text(std::string_view tool, const AppError& error);

// The error of whatever a port call threw: an AppError as it is, anything
// else as SYS_009 with its text.
AppError as_app_error(std::exception_ptr failure);

// A tool whose definition is the catalogue's entry of its name.
class CatalogueTool : public AssistantTool {
 public:
  explicit CatalogueTool(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return catalogue_definition(name_); }

 private:
  std::string_view name_;
};

}  // namespace korvanest::services::assistant::tools
