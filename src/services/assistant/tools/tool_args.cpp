/*
 * Reads tool arguments leniently and turns failed port calls into text. A value of the wrong type
 * counts as absent, so each tool decides whether that means a default or an error. On failure a
 * tool passes its stored exception through as_app_error and then, in most cases,
 * port_failure_text.
 */
#include "services/assistant/tools/tool_args.hpp"

#include <algorithm>

namespace korvanest::services::assistant::tools {

std::optional<std::string> text_argument(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint32_t integer_argument(const json& input, std::string_view key, IntegerRule rule) {
  if (!input.is_object()) return rule.default_value;
  auto it = input.find(key);
  // Numbers written with a fraction or exponent (10.0 too) are floats.
  if (it == input.end() || !it->is_number_integer()) return rule.default_value;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return rule.default_value;
  const std::uint64_t value = it->get<std::uint64_t>();
  if (value == 0) return rule.zero_stays_zero ? 0 : 1;
  // The minimum is taken in 64 bits before narrowing: with a maximum of 50, 4294967297 gives 50,
  // where casting first would give 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, rule.maximum));
}

std::string port_failure_text(std::string_view tool, const AppError& error) {
  return std::string(tool) + " failed [" + error.code() + "]: " + error.message();
}

AppError as_app_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppError& e) {
    return e;
  } catch (const std::exception& e) {
    return AppError(ErrorCode::SYS_009, e.what());
  } catch (...) {
    return AppError(ErrorCode::SYS_009, "unknown failure");
  }
}

}  // namespace korvanest::services::assistant::tools
