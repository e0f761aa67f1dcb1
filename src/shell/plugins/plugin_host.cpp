/*
 * Turns a page call named "plugin:<name>|<op>" into a PluginCall and hands it to the plug-in
 * registered under that name. The access check comes first, then the name is split, the scopes are
 * attached and the plug-in's serve runs. Plug-ins pull their arguments through the typed readers,
 * which throw on a bad value; handle catches what is thrown during serve and rejects the call with
 * its text. Work a plug-in queues for later has to catch its own exceptions.
 */
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {

// ---- argument readers ----

const json* PluginCall::find(std::string_view key) const {
  // Arguments that are not an object count as having no members, so required keys are reported as
  // missing.
  if (!args_.is_object()) return nullptr;
  // The top level wins over "options", even when its value is null. The pointer leads into args_
  // and is good only while this call object lives.
  if (auto it = args_.find(key); it != args_.end()) return &*it;
  if (auto opts = args_.find("options"); opts != args_.end() && opts->is_object()) {
    if (auto it = opts->find(key); it != opts->end()) return &*it;
  }
  return nullptr;
}

// It does not return, which is why the readers can use their pointer right after the null check.
void PluginCall::fail_arg(std::string_view key, std::string_view reason) const {
  throw PluginArgError("invalid args `" + std::string(key) + "` for command `" + operation_ + "`: " +
                       std::string(reason));
}

std::string PluginCall::string_arg(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) fail_arg(key, "command " + operation_ + " missing required key " + std::string(key));
  if (!v->is_string()) fail_arg(key, "expected a string");
  return v->get<std::string>();
}

std::optional<std::string> PluginCall::optional_string(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail_arg(key, "expected a string");
  return v->get<std::string>();
}

bool PluginCall::bool_option(std::string_view key, bool fallback) const {
  const json* v = find(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) fail_arg(key, "expected a boolean");
  return v->get<bool>();
}

std::uint64_t PluginCall::u64_arg(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) fail_arg(key, "command " + operation_ + " missing required key " + std::string(key));
  // Both tests are needed since the library stores a non-negative number as signed or unsigned
  // depending on how it was made. A float such as 3.0 is refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    fail_arg(key, "expected a non-negative integer");
  return v->get<std::uint64_t>();
}

// ---- host ----

PluginHost::PluginHost(PluginServices services, const Acl& acl)
    : acl_(acl),
      services_(std::move(services)),
      admitted_(std::make_shared<AdmittedPaths>()),
      resources_(std::make_shared<ResourceTable>()) {
  plugins_["app"] = make_app_plugin(services_.identity);
  plugins_["event"] = make_event_plugin(services_.shell);
  plugins_["path"] = make_path_plugin(services_.identity);
  plugins_["window"] = make_window_plugin(services_.window);
  plugins_["resources"] = make_resources_plugin(resources_);
  // The program's own plug-ins.
  plugins_["process"] = make_process_plugin(services_.restart);
  // The updater, fs and resources plug-ins share one table, so their rids come from the same
  // place. Likewise dialog and fs share one AdmittedPaths.
  plugins_["updater"] = make_updater_plugin(services_.updater, resources_);
  plugins_["dialog"] = make_dialog_plugin(services_.dialogs, admitted_);
  plugins_["clipboard-manager"] = make_clipboard_plugin(services_.clipboard);
  plugins_["fs"] = make_fs_plugin(admitted_, resources_);
  plugins_["opener"] = make_opener_plugin(services_.opener_program);
}

PluginHost::~PluginHost() = default;

bool PluginHost::handle(std::string_view name, json args, std::shared_ptr<Responder> responder,
                        std::string_view window_label, bool is_local_page, const ArgFault* args_fault) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return false;

  // Checked before the name is looked up, so a refused call gets the same kind of answer whether
  // or not the plug-in exists.
  const AclDecision decision = acl_.check(name, window_label, is_local_page);
  if (!decision.allowed) {
    responder->reject(decision.refusal);
    return true;
  }
  const std::string_view rest = name.substr(prefix.size());
  // "plugin:fs|read_file" leaves "fs|read_file" with the bar at 2, giving plug-in "fs" and
  // operation "read_file". Without a bar the call is answered as not found.
  const auto bar = rest.find('|');
  auto it = bar == std::string_view::npos ? plugins_.end() : plugins_.find(rest.substr(0, bar));
  if (it == plugins_.end()) {
    responder->reject(command_not_found_text(name));
    return true;
  }
  const std::string_view plugin_name = rest.substr(0, bar);
  PluginCall call(std::string(name), std::string(rest.substr(bar + 1)), std::move(args), responder);
  if (decision.grant && decision.grant->scope_id) call.command_scope = acl_.command_scope(*decision.grant->scope_id);
  call.global_scope = acl_.global_scope(plugin_name);
  try {
    // Thrown inside the try so that a fault found by the shell's reader is worded and rejected
    // like the plug-in's own argument errors, before serve can run.
    if (args_fault) call.fail_arg(args_fault->key, args_fault->reason);
    if (!it->second->serve(call)) responder->reject(command_not_found_text(name));
  } catch (const PluginArgError& e) {
    responder->reject(std::string(e.what()));
  } catch (const std::exception& e) {
    responder->reject(std::string(e.what()));
  }
  return true;
}

}  // namespace korvanest::shell::plugins
