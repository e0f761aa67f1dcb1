/*
 * Holds the table behind the error codes and turns errors into text and JSON. A new error takes
 * its code name, category and, through from_code, its default message from the table; afterwards
 * it carries its own strings and no longer needs the enum value. The serializers read those
 * fields: one form is complete, one is shortened for the page and logs what it cut. Reading JSON
 * back looks the code up by name and derives the category again.
 */
#include "support/app_error.hpp"

#include <array>
#include <cstdio>

namespace korvanest {
namespace {

struct CodeInfo {
  std::string_view name;
  ErrorCategory category;
  const char* message;
};

// The enum and this table expand the same list, so an ErrorCode's value is its row index, which
// the lookups below rely on without a range check. The code's own spelling becomes its name.
constexpr std::array<CodeInfo, kErrorCodeCount> kCodes = {{
#define KORVANEST_ERROR_CODE(code, category, message) {#code, ErrorCategory::category, message},
#include "support/error_codes.inc"
#undef KORVANEST_ERROR_CODE
}};

// Indexed by the enum value, so this array and the next must keep the order of ErrorCategory.
constexpr std::array<std::string_view, 13> kCategoryNames = {
    "CONNECTION", "QUERY",  "SCHEMA", "TRANSACTION", "VALIDATION", "SESSION",   "EXPORT",
    "IMPORT",     "SYSTEM", "RESOURCE", "ASSISTANT", "BACKUP",     "ENCRYPTION"};

constexpr std::array<std::string_view, 13> kCategoryDebugNames = {
    "Connection", "Query",  "Schema",   "Transaction", "Validation", "Session",   "Export",
    "Import",     "System", "Resource", "Assistant",   "Backup",     "Encryption"};

// Debug quoting: double quotes with backslash escapes, as a debug printer writes strings.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Entries come out in the unordered map's iteration order, so text with several entries should not
// be compared literally.
std::string context_debug(const AppError::Context& context) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : context) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key);
    out += ": ";
    out += debug_quote(value);
  }
  out += "}";
  return out;
}

}  // namespace

static_assert(kCodes.size() == kErrorCodeCount);

std::string_view error_code_name(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].name; }

ErrorCategory error_code_category(ErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].category;
}

const char* error_code_default_message(ErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].message;
}

std::string_view error_category_name(ErrorCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}

std::string_view error_category_debug_name(ErrorCategory category) {
  return kCategoryDebugNames[static_cast<std::size_t>(category)];
}

// The match is exact, and the row index found is cast straight back to the enum.
std::optional<ErrorCode> parse_error_code(std::string_view name) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].name == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

AppError AppError::from_code(ErrorCode code) {
  const char* message = error_code_default_message(code);
  // A null default message becomes an empty string, because building a std::string from a null
  // pointer is undefined.
  return AppError(code, message ? std::string(message) : std::string());
}

AppError AppError::from_message(ErrorCode code, std::string_view message) {
  return AppError(code, std::string(message));
}

AppError::AppError(ErrorCode code, std::string message)
    : code_(error_code_name(code)), message_(std::move(message)), category_(error_code_category(code)) {}

AppError AppError::with_raw_code(std::string code, std::string message) {
  // The constructor needs an enum value; the code and category it derives from SYS_010 are both
  // overwritten below, so neither shows in the result.
  AppError error(ErrorCode::SYS_010, std::move(message));
  error.code_ = std::move(code);
  error.category_.reset();
  return error;
}

// For chaining on a temporary, as in a throw expression. It returns a reference to the same
// object, so the result must be moved or copied before that temporary ends.
AppError&& AppError::with_context(std::string_view key, std::string_view value) && {
  add_context(key, value);
  return std::move(*this);
}

AppError& AppError::add_context(std::string_view key, std::string_view value) & {
  if (!context_) context_.emplace();
  (*context_)[std::string(key)] = std::string(value);
  // Drops the text cached by what(), which would otherwise lack the new entry. Pointers what()
  // returned earlier must not be used after this.
  what_.clear();
  return *this;
}

// The text is built on the first call and kept in what_, so the returned pointer stays usable
// until the error is changed or destroyed. Building it can throw, for instance when memory runs
// out, and an exception leaving a noexcept function would end the program; hence the fixed
// fallback.
const char* AppError::what() const noexcept {
  try {
    if (what_.empty()) what_ = app_error_text(*this);
    return what_.c_str();
  } catch (...) {
    return "AppError";
  }
}

// The ordered JSON type keeps insertion order: code, message, context, category. An absent context
// or category leaves its key out, while an empty context is written as {}.
json serialize_app_error(const AppError& error) {
  json out = json::object();
  out["code"] = error.code();
  out["message"] = error.message();
  if (error.context()) {
    json ctx = json::object();
    for (const auto& [key, value] : *error.context()) ctx[key] = value;
    out["context"] = std::move(ctx);
  }
  if (error.category()) out["category"] = std::string(error_category_name(*error.category()));
  return out;
}

std::string cut_for_page(std::string_view text) {
  if (text.size() <= kPageTextLimit) return std::string(text);
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut moves back to the character's lead byte, so the character is dropped whole: one filling
  // bytes 8190 to 8192 gives a cut at 8190. The marker is added after the cut, so the result can
  // exceed the limit.
  std::size_t cut = kPageTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6[truncated, " + std::to_string(cut) + " of " +
         std::to_string(text.size()) + " bytes]";
}

json serialize_app_error_for_page(const AppError& error) {
  json out = serialize_app_error(error);
  bool cut = false;
  // Each text is measured and cut separately, so the limit holds per value and not for the whole
  // object. The captured flag records whether at least one was shortened, which decides if the log
  // is written.
  auto for_page = [&cut](const std::string& text) {
    cut = cut || text.size() > kPageTextLimit;
    return cut_for_page(text);
  };
  out["message"] = for_page(error.message());
  if (out.contains("context")) {
    for (auto& item : out["context"].items()) item.value() = for_page(item.value().get<std::string>());
  }
  // The whole error goes to the program's log once, as bytes (a server's
  // text may hold a NUL); its secrets were masked where it was made.
  if (cut) {
    const std::string whole = app_error_text(error);
    std::fprintf(stderr, "korvanest: an error cut for the window (%zu bytes): ", whole.size());
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fputc('\n', stderr);
  }
  return out;
}

std::string app_error_text(const AppError& error) {
  std::string out = "[" + error.code() + "] " + error.message();
  // An empty context is treated like an absent one here, whereas debug_app_error tells them apart
  // as Some({}) and None.
  if (error.context() && !error.context()->empty()) {
    out += " (context: " + context_debug(*error.context()) + ")";
  }
  return out;
}

std::string debug_app_error(const AppError& error) {
  std::string out = "AppError { code: " + debug_quote(error.code()) + ", message: " + debug_quote(error.message());
  out += ", context: ";
  out += error.context() ? "Some(" + context_debug(*error.context()) + ")" : "None";
  out += ", category: ";
  out += error.category() ? "Some(" + std::string(error_category_debug_name(*error.category())) + ")" : "None";
  out += " }";
  return out;
}

// A missing or unknown code becomes SYS_010. The "category" key is not read, since the constructor
// derives it from the code. A value that is not an object, or a code or message that is not a
// string, makes value() throw.
AppError app_error_from_json(const json& value) {
  auto code = parse_error_code(value.value("code", std::string()));
  AppError error(code.value_or(ErrorCode::SYS_010), value.value("message", std::string()));
  if (auto it = value.find("context"); it != value.end() && it->is_object()) {
    // Context values are stored as strings, so other types keep their JSON text: the number 42
    // becomes "42".
    for (const auto& [k, v] : it->items()) error.add_context(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  return error;
}

}  // namespace korvanest
