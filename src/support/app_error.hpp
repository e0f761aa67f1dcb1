// The one error type that crosses service boundaries and reaches the front end.
//
// Services throw AppError; the command boundary turns it into its JSON form.
// An error keeps only the code's name after construction (not the enum value),
// so errors read back from elsewhere (history rows, channels) compare equal.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace korvanest {

using json = nlohmann::ordered_json;

enum class ErrorCode : std::uint8_t {
#define KORVANEST_ERROR_CODE(code, category, message) code,
#include "support/error_codes.inc"
#undef KORVANEST_ERROR_CODE
};

inline constexpr std::size_t kErrorCodeCount = 113;

enum class ErrorCategory : std::uint8_t {
  Connection,
  Query,
  Schema,
  Transaction,
  Validation,
  Session,
  Export,
  Import,
  System,
  Resource,
  Assistant,
  Backup,
  Encryption,
};

std::string_view error_code_name(ErrorCode code);
ErrorCategory error_code_category(ErrorCode code);
// Null for CONN_001, which is only ever raised with a message of its own.
const char* error_code_default_message(ErrorCode code);
// "CONNECTION", "QUERY", ... as written in the JSON form.
std::string_view error_category_name(ErrorCategory category);
// The enumeration name ("Connection"), as the debug form writes it.
std::string_view error_category_debug_name(ErrorCategory category);
// Looks a code up by its name ("CONN_002"); nullopt when unknown.
std::optional<ErrorCode> parse_error_code(std::string_view name);

class AppError : public std::exception {
 public:
  using Context = std::unordered_map<std::string, std::string>;

  static AppError from_code(ErrorCode code);
  static AppError from_message(ErrorCode code, std::string_view message);
  AppError(ErrorCode code, std::string message);
  // An error whose code is a text outside the numbered table; it has no category.
  static AppError with_raw_code(std::string code, std::string message);

  // Adds or replaces one context entry; creates the map on first use.
  AppError&& with_context(std::string_view key, std::string_view value) &&;
  AppError& add_context(std::string_view key, std::string_view value) &;

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<Context>& context() const noexcept { return context_; }
  std::optional<ErrorCategory> category() const noexcept { return category_; }
  bool has_code(ErrorCode code) const { return code_ == error_code_name(code); }

  // The text form: "[CODE] message" plus " (context: {...})" when context exists.
  const char* what() const noexcept override;

 private:
  std::string code_;
  std::string message_;
  std::optional<Context> context_;
  std::optional<ErrorCategory> category_;
  mutable std::string what_;
};

json serialize_app_error(const AppError& error);

// The longest text of an error the page is sent. A server's message can be
// of any size (a 10 MB errmsg): the page gets its first part, cut at a
// character boundary and followed by "…[truncated, K of N bytes]", while the
// whole text stays where the program keeps it (the query history, and the
// program's log: serialize_app_error_for_page writes there what it cuts).
inline constexpr std::size_t kPageTextLimit = 8192;
std::string cut_for_page(std::string_view text);
// serialize_app_error with the message and every context value cut so.
json serialize_app_error_for_page(const AppError& error);
std::string app_error_text(const AppError& error);
std::string debug_app_error(const AppError& error);

// Rebuilds an error from its JSON form (used where errors travel as JSON).
AppError app_error_from_json(const json& value);

}  // namespace korvanest
