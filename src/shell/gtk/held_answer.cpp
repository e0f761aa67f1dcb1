/*
 * Passes an answer to the page as an open file rather than as script text. The file's descriptor
 * travels in a user message to the web extension, whose boolean answer tells whether it took it. A
 * whole answer then ends in the call's own reply: kHeldReply when taken, the full text when not. A
 * piece only passes the boolean to its callback. Both senders keep their state in a heap object
 * that rides as the callback's user data until a unique_ptr there owns it again.
 */
#include "shell/gtk/held_answer.hpp"

#include <gio/gunixfdlist.h>

#include <filesystem>

#include "shell/gtk/held_answer_message.hpp"

namespace korvanest::shell::gtk {
namespace {

// Holds one reference each to reply and message. Only finish() drops them, so it must run exactly
// once per delivery.
struct HeldDelivery {
  std::shared_ptr<AnswerFile> file;
  WebKitScriptMessageReply* reply;
  JSCValue* message;

  // An untaken file with left_keys() is answered with whole_text(), because a plain reply has no
  // place for the key range sent beside text(). The references go last, as the reply is built in
  // the message's context.
  void finish(bool taken) {
    if (taken) reply_with_text(reply, message, kHeldReply);
    else if (!file->left_keys()) reply_with_text(reply, message, file->text());
    else reply_with_text(reply, message, file->whole_text());
    webkit_script_message_reply_unref(reply);
    g_object_unref(message);
  }
};

// Whether the extension took what was sent. An error (no extension took the
// message, the page's process went away) leaves it untaken.
bool extension_took(GObject* source, GAsyncResult* result) {
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  bool taken = false;
  if (answer) {
    // Sinking a floating reference makes it ours, so the unref below is balanced in both cases.
    if (g_object_is_floating(answer)) g_object_ref_sink(answer);
    GVariant* parameters = webkit_user_message_get_parameters(answer);
    // The type is checked before the read; missing parameters or another type count as not taken.
    taken = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(parameters);
    g_object_unref(answer);
  }
  return taken;
}

void on_extension_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HeldDelivery> delivery(static_cast<HeldDelivery*>(data));
  delivery->finish(extension_took(source, result));
}

struct PieceDelivery {
  std::shared_ptr<AnswerFile> file;  // mapped until the extension has answered
  std::function<void(bool)> answered;
};

void on_piece_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PieceDelivery> delivery(static_cast<PieceDelivery*>(data));
  delivery->answered(extension_took(source, result));
}

}  // namespace

// A doc of 128 bytes passes and one of 129 does not; a negative or fractional call gives nullopt.
std::optional<HeldSlot> held_slot_of(const nlohmann::ordered_json& message) {
  const auto doc = message.find("doc");
  const auto call = message.find("call");
  if (doc == message.end() || !doc->is_string() || doc->get_ref<const std::string&>().size() > 128 ||
      call == message.end() || !call->is_number_unsigned()) {
    return std::nullopt;
  }
  return HeldSlot{doc->get<std::string>(), call->get<std::uint64_t>()};
}

void reply_with_text(WebKitScriptMessageReply* reply, JSCValue* message, std::string_view text) {
  // Read in place, its length known: no scan for its end and no copy before the engine's own.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The descriptor list a message to the page of `view` carries the file in;
// null when the window is gone or the list cannot take it.
GUnixFDList* file_list(WebKitWebView* view, const AnswerFile& file) {
  GUnixFDList* fds = view ? g_unix_fd_list_new() : nullptr;
  // The list duplicates the descriptor, so the file keeps its own.
  if (fds && g_unix_fd_list_append(fds, file.fd(), nullptr) < 0) {
    g_object_unref(fds);
    return nullptr;
  }
  return fds;
}

// Takes over the caller's references to reply and message on every path, including the early
// return.
void send_held_answer(WebKitWebView* view, const HeldSlot& slot, std::shared_ptr<AnswerFile> file,
                      WebKitScriptMessageReply* reply, JSCValue* message) {
  auto delivery = std::make_unique<HeldDelivery>(HeldDelivery{std::move(file), reply, message});
  GUnixFDList* fds = file_list(view, *delivery->file);
  if (!fds) {
    delivery->finish(false);
    return;
  }
  const auto& keys = delivery->file->left_keys();
  // The casts matter: variadic arguments must have the exact width the format reads. Without left
  // keys the range is sent as 0, 0.
  GVariant* parameters = g_variant_new(kHeldAnswerParameters, slot.doc.c_str(), static_cast<guint64>(slot.call),
                                       static_cast<guint64>(delivery->file->text().size()),
                                       static_cast<guint64>(keys ? keys->first : 0),
                                       static_cast<guint64>(keys ? keys->count : 0));
  // The message takes the floating parameters and its own reference to the list.
  WebKitUserMessage* sent = webkit_user_message_new_with_fd_list(kHeldAnswerMessage, parameters, fds);
  g_object_unref(fds);
  // From here the callback owns the delivery; it also runs when sending fails.
  webkit_web_view_send_message_to_page(view, sent, nullptr, on_extension_answer, delivery.release());
}

// Without a descriptor list, answered(false) runs before this returns, so the caller must be ready
// for it by then.
void send_answer_piece(WebKitWebView* view, const HeldSlot& slot, std::shared_ptr<AnswerFile> file,
                       std::function<void(bool)> answered) {
  GUnixFDList* fds = file_list(view, *file);
  if (!fds) {
    answered(false);
    return;
  }
  GVariant* parameters = g_variant_new(kAnswerPieceParameters, slot.doc.c_str(), static_cast<guint64>(slot.call),
                                       static_cast<guint64>(file->text().size()));
  WebKitUserMessage* sent = webkit_user_message_new_with_fd_list(kAnswerPieceMessage, parameters, fds);
  g_object_unref(fds);
  // The file is moved only now, after its descriptor and size have been read.
  auto delivery = std::make_unique<PieceDelivery>(PieceDelivery{std::move(file), std::move(answered)});
  webkit_web_view_send_message_to_page(view, sent, nullptr, on_piece_answer, delivery.release());
}

std::optional<std::string> extension_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto folder = exe.parent_path() / kExtensionFolder;
  // The error_code overload does not throw: a missing folder simply gives nullopt.
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder.string();
}

}  // namespace korvanest::shell::gtk
