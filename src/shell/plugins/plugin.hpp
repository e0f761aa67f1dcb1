// One plug-in of the shell and the call it serves.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/acl.hpp"
#include "shell/shell.hpp"

namespace korvanest::shell::plugins {

// Thrown by the argument readers; the host turns it into the rejection text.
struct PluginArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A plug-in operation the ACL admitted. The scopes are those its grant names.
class PluginCall {
 public:
  PluginCall(std::string full_name, std::string operation, json args, std::shared_ptr<Responder> responder)
      : full_name_(std::move(full_name)),
        operation_(std::move(operation)),
        args_(std::move(args)),
        responder_(std::move(responder)) {}

  const std::string& full_name() const { return full_name_; }
  const std::string& operation() const { return operation_; }
  const json& args() const { return args_; }
  const std::shared_ptr<Responder>& responder() const { return responder_; }

  const Scope* command_scope = nullptr;
  const Scope* global_scope = nullptr;

  void resolve(json value) const { responder_->resolve(std::move(value)); }
  void reject(std::string text) const { responder_->reject(json(std::move(text))); }

  // The member, or null when absent. Plug-in calls pass their options either
  // at the top level or under "options"; both are looked at.
  const json* find(std::string_view key) const;
  std::string string_arg(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  bool bool_option(std::string_view key, bool fallback) const;
  std::uint64_t u64_arg(std::string_view key) const;

  [[noreturn]] void fail_arg(std::string_view key, std::string_view reason) const;

 private:
  std::string full_name_;
  std::string operation_;
  json args_;
  std::shared_ptr<Responder> responder_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Runs the operation (answering through the call); false when this plug-in
  // has no such operation. Called on the shell's main thread.
  virtual bool serve(PluginCall& call) = 0;
};

}  // namespace korvanest::shell::plugins
