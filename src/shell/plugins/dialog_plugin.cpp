// Native open, save and message dialogs. Every file or folder the user picks
// becomes usable by the file-system plug-in for the rest of the run.
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

std::vector<FileFilter> read_filters(const PluginCall& call) {
  std::vector<FileFilter> out;
  const json* v = call.find("filters");
  // A missing or null list means no filters, so the dialog is not limited.
  if (!v || v->is_null()) return out;
  if (!v->is_array()) call.fail_arg("filters", "expected an array");
  for (const auto& item : *v) {
    if (!item.is_object()) call.fail_arg("filters", "expected objects with name and extensions");
    FileFilter filter;
    filter.name = item.value("name", std::string());
    // Extensions are optional, and entries that are not text are skipped: "txt" and 5 leave only
    // txt.
    if (auto ext = item.find("extensions"); ext != item.end() && ext->is_array()) {
      for (const auto& e : *ext)
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

MessageKind read_kind(const PluginCall& call) {
  const auto kind = call.optional_string("kind").value_or("info");
  if (kind == "warning") return MessageKind::Warning;
  if (kind == "error") return MessageKind::Error;
  // Any other word, not just info, ends here rather than failing the call.
  return MessageKind::Info;
}

MessageButtons read_buttons(const PluginCall& call) {
  const auto buttons = call.optional_string("buttons").value_or("Ok");
  if (buttons == "OkCancel") return MessageButtons::OkCancel;
  if (buttons == "YesNo") return MessageButtons::YesNo;
  // The comparison is exact, so yesno in lower case also gives the single Ok button.
  return MessageButtons::Ok;
}

// Reads the page's options, shows the dialog through the provider and answers from the provider's
// callback. The provider is not owned and may be null; the admitted paths are shared, so a pending
// callback keeps them alive.
class DialogPlugin final : public Plugin {
 public:
  DialogPlugin(DialogProvider* dialogs, std::shared_ptr<AdmittedPaths> admitted)
      : dialogs_(dialogs), admitted_(std::move(admitted)) {}

  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    // Tested before the provider, so an unknown operation is reported as not served even when
    // there are no dialogs.
    if (op != "open" && op != "save" && op != "message") return false;
    if (!dialogs_) {
      call.reject("dialogs are not available");
      return true;
    }
    if (op == "open") open(call);
    else if (op == "save") save(call);
    else message(call);
    return true;
  }

 private:
  void open(PluginCall& call) {
    OpenDialogOptions options;
    options.title = call.optional_string("title").value_or("");
    options.default_path = call.optional_string("defaultPath");
    options.directory = call.bool_option("directory", false);
    options.multiple = call.bool_option("multiple", false);
    options.filters = read_filters(call);
    auto responder = call.responder();
    // The callback may run after serve has returned, so it holds its own copies and refers neither
    // to the call nor to this plug-in.
    dialogs_->open(options, [responder, admitted = admitted_, options](std::optional<std::vector<std::string>> picked) {
      if (!picked || picked->empty()) return responder->resolve(nullptr);
      json paths = json::array();
      for (const auto& p : *picked) {
        // Each path is admitted before the answer goes out, so the page can use it as soon as it
        // learns of it.
        if (options.directory) admitted->admit_directory(p);
        else admitted->admit_file(p);
        paths.push_back(p);
      }
      // The shape follows the request, not the number picked: one pick of /a is an array holding
      // /a with multiple set, and the plain text /a without. The test for an empty list above
      // makes front() valid.
      responder->resolve(options.multiple ? paths : paths.front());
    });
  }

  void save(PluginCall& call) {
    SaveDialogOptions options;
    options.title = call.optional_string("title").value_or("");
    options.default_path = call.optional_string("defaultPath");
    options.filters = read_filters(call);
    auto responder = call.responder();
    dialogs_->save(options, [responder, admitted = admitted_](std::optional<std::string> picked) {
      // An empty path counts as cancelled, so it is never admitted.
      if (!picked || picked->empty()) return responder->resolve(nullptr);
      admitted->admit_file(*picked);
      responder->resolve(*picked);
    });
  }

  void message(PluginCall& call) {
    MessageDialogOptions options;
    options.message = call.string_arg("message");
    options.title = call.optional_string("title").value_or("");
    options.kind = read_kind(call);
    options.buttons = read_buttons(call);
    options.ok_label = call.optional_string("okLabel");
    options.cancel_label = call.optional_string("cancelLabel");
    auto responder = call.responder();
    // Cancelling is an ordinary answer here: the page gets false, not a rejection.
    dialogs_->message(options, [responder](bool confirmed) { responder->resolve(confirmed); });
  }

  DialogProvider* dialogs_;
  std::shared_ptr<AdmittedPaths> admitted_;
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin(DialogProvider* dialogs, std::shared_ptr<AdmittedPaths> admitted) {
  return std::make_unique<DialogPlugin>(dialogs, std::move(admitted));
}

}  // namespace korvanest::shell::plugins
