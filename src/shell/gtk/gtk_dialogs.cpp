/*
 * Shows GTK's file choosers and message boxes and reads and writes the clipboard's text, without
 * blocking the caller. Each request that has an answer puts its callback in a heap-allocated
 * Pending, passes that through GTK's untyped data pointer and returns at once. When GTK calls
 * back, the handler moves the callback out, frees the Pending, lets go of any dialog and only then
 * runs the callback, so the callback may open another dialog or destroy its owner. Opening and
 * saving share one path, and saving narrows its list to a single name.
 */
#include "shell/gtk/gtk_dialogs.hpp"

#include <filesystem>

namespace korvanest::shell::gtk {
namespace {

namespace fs = std::filesystem;

// "*.sql" patterns in both letter cases, since GTK's patterns are case-sensitive.
void add_filters(GtkFileChooser* chooser, const std::vector<plugins::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // A lone star stands for all files. Treated as an extension it would become "*.*", which
      // misses names without a dot.
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // The ASCII functions ignore the locale and leave the bytes of non-ASCII characters alone.
      // "sql" gives "*.sql" and "*.SQL".
      std::string lower = ext, upper = ext;
      for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
      // An extension without letters, such as "001", is the same in both cases and is added once.
      if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// An existing folder is opened as it is. When saving, "/data/out.sql" selects the folder /data and
// suggests the name out.sql, while a bare "out.sql" only suggests the name. When opening, a
// relative path that is not a folder is ignored.
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& default_path, bool saving) {
  if (!default_path || default_path->empty()) return;
  const fs::path p(*default_path);
  // With an error code, a path that is missing or cannot be read counts as not a folder; the other
  // overload could throw.
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (saving) {
    if (p.has_parent_path() && p.is_absolute()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (p.is_absolute()) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

// GTK hands over both the list and the strings in it, so each string is freed once copied and the
// list's nodes are freed at the end.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it; it = it->next) {
    out.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(names);
  return out;
}

// Carries a callback of any type through a C callback's single pointer. The handler that receives
// it owns it and must delete it.
template <class Done>
struct Pending {
  Done done;
};

using OpenDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Takes over the caller's reference to the chooser and drops it in the response handler, so the
// caller must not use the chooser after this. Any response other than accept passes on an empty
// optional.
void show_chooser(GtkFileChooserNative* native, OpenDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // GTK takes a plain function here; the plus turns the lambda, which captures nothing, into one,
  // and the callback travels as data.
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* pending = static_cast<Pending<OpenDone>*>(data);
                     std::optional<std::vector<std::string>> result;
                     // The names must be read before the chooser is released below.
                     if (response == GTK_RESPONSE_ACCEPT) result = chosen_paths(GTK_FILE_CHOOSER(dialog));
                     auto done = std::move(pending->done);
                     delete pending;
                     g_object_unref(dialog);
                     done(std::move(result));
                   }),
                   new Pending<OpenDone>{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void GtkDialogs::open(const plugins::OpenDialogOptions& options, OpenDone done) {
  const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title.empty() ? (options.directory ? "Open Folder" : "Open File") : options.title.c_str();
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent_, action, "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Filters match file names, so they are left out when a folder is to be picked.
  if (!options.directory) add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, false);
  show_chooser(native, std::move(done));
}

void GtkDialogs::save(const plugins::SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) {
  const char* title = options.title.empty() ? "Save File" : options.title.c_str();
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  // GTK then asks before an existing file is chosen, so the callback receives such a name only
  // after the user has agreed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, true);
  // Fits the single-path callback to the shared list form: cancelling or an empty list gives no
  // path, otherwise the first one is passed on.
  show_chooser(native, [done = std::move(done)](std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty()) return done(std::nullopt);
    done(picked->front());
  });
}

void GtkDialogs::message(const plugins::MessageDialogOptions& options, std::function<void(bool)> done) {
  const GtkMessageType type = options.kind == plugins::MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : options.kind == plugins::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_INFO;
  // The message is passed as an argument to "%s", since GTK reads this parameter as a printf
  // format and a message such as "100% done" would be misread.
  GtkWidget* dialog = gtk_message_dialog_new(parent_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  const bool yes_no = options.buttons == plugins::MessageButtons::YesNo;
  // A plain OK box has one button. In the others a label given by the caller wins over the
  // default, which depends on whether this is a yes/no question.
  if (options.buttons != plugins::MessageButtons::Ok) {
    const std::string cancel = options.cancel_label.value_or(yes_no ? "_No" : "_Cancel");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  }
  const std::string ok = options.ok_label.value_or(yes_no ? "_Yes" : "_OK");
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  using MessageDone = std::function<void(bool)>;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* pending = static_cast<Pending<MessageDone>*>(data);
                     auto done = std::move(pending->done);
                     delete pending;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Only the OK button gives true. Closing the window or pressing Escape sends
                     // a different response and counts as a no, even in a box with a single
                     // button.
                     done(response == GTK_RESPONSE_OK);
                   }),
                   new Pending<MessageDone>{std::move(done)});
  gtk_widget_show_all(dialog);
}

void GtkClipboardText::read_text(std::function<void(std::optional<std::string>)> done) {
  using ReadDone = std::function<void(std::optional<std::string>)>;
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        auto* pending = static_cast<Pending<ReadDone>*>(data);
        auto done = std::move(pending->done);
        delete pending;
        // A null text means the clipboard holds nothing readable as text, which stays distinct
        // from an empty string. The text belongs to GTK and is copied here, while it is still
        // valid.
        done(text ? std::optional<std::string>(text) : std::nullopt);
      },
      new Pending<ReadDone>{std::move(done)});
}

void GtkClipboardText::write_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK makes its own copy, so the caller's string may go away afterwards.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Keep the text available after the program ends, where a clipboard manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace korvanest::shell::gtk
