// The inputs of one command handler: its name, its JSON arguments, the shared
// services and the shell's channels. Arguments are read here, inside the
// command's own task, so an argument error arrives through the same responder
// as any other failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "support/app_error.hpp"

namespace korvanest::state {
struct Services;
}

namespace korvanest::api {

// A rejection with a plain string (missing state, unreadable argument),
// as opposed to the JSON form of an AppError.
struct ShellTextError : std::exception {
  explicit ShellTextError(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// An answer a handler has already written as compact JSON text (a large
// answer written straight to text, or kept as text by a cache); it reaches
// the page without being parsed and written again.
struct JsonText {
  std::string text;
  // Set when the rows of the answer went ahead of it as pieces (text's
  // "rows" says how many): writes the whole answer should they not all
  // have arrived.
  std::function<std::string()> whole = {};
};

class CommandCall {
 public:
  CommandCall(shell::Call call, std::shared_ptr<state::Services> services)
      : call_(std::move(call)), services_(std::move(services)) {}

  std::string_view name() const noexcept { return call_.name; }
  const json& args() const noexcept { return call_.args; }
  shell::Responder& responder() { return *call_.responder; }
  shell::Shell* shell() const noexcept { return call_.shell; }
  // The page generation the call came from; 0 when it came from no page.
  std::uint64_t page() const noexcept { return call_.page; }

  // The managed Services container; fails with the shell's state error
  // before setup has registered it.
  std::shared_ptr<state::Services> services() const;

  // Required string argument (the argument error text when missing or not a string).
  std::string string_arg(std::string_view key) const;
  // Required argument of any JSON kind, converted to T.
  template <class T>
  T arg(std::string_view key) const;
  // Optional argument: missing or null gives nullopt.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const;
  // The raw JSON member; throws the missing-key error when absent.
  const json& json_arg(std::string_view key) const;
  const json* find_arg(std::string_view key) const;
  // A channel passed by the page; the argument error when it is not one.
  std::shared_ptr<shell::Channel> channel_arg(std::string_view key) const;

  [[noreturn]] void fail_arg(std::string_view key, std::string_view reason) const;
  // The argument error for what the shell refused while reading the call
  // (a member given twice); runs before the handler, so nothing of it runs.
  void check_read_args() const;

 private:
  shell::Call call_;
  std::shared_ptr<state::Services> services_;
};

// "invalid type: integer `5`, expected a string" — the reader's type error.
std::string json_type_error(const json& value, std::string_view expected);

// Converts a JSON value to T with the reader's own error texts.
template <class T>
T read_json_as(const json& value, bool& ok, std::string& reason);

}  // namespace korvanest::api

#include "api/command_call_impl.hpp"
