// The window's side of the held road: a large answer's file goes to the
// program's extension in the web view's process (held_answer_message.hpp),
// which hands its text to the page's bridge; the call's reply then only says
// to take it. Whatever the extension does not take (none loaded, the page
// reloaded, any failure) is replied with the file's text, as before.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/gtk/answer_file.hpp"

namespace korvanest::shell::gtk {

// Where the page's bridge holds a large answer before the call's reply: the
// calling document's token and the call's number, as its message named them.
struct HeldSlot {
  std::string doc;
  std::uint64_t call = 0;
};

// The slot a call message names; none for a message without one (a caller
// other than the bridge), which keeps the reply road.
std::optional<HeldSlot> held_slot_of(const nlohmann::ordered_json& message);

// Replies with the text itself: a string the bridge parses.
void reply_with_text(WebKitScriptMessageReply* reply, JSCValue* message, std::string_view text);

// Sends the file to the page of `view` (null: the window is gone) and
// replies once the extension has answered; takes over one reference to
// `reply` and `message` each.
void send_held_answer(WebKitWebView* view, const HeldSlot& slot, std::shared_ptr<AnswerFile> file,
                      WebKitScriptMessageReply* reply, JSCValue* message);

// Sends one piece of a call's answer to the page of `view` (null: the
// window is gone); `answered(taken)` runs once the extension has answered.
void send_answer_piece(WebKitWebView* view, const HeldSlot& slot, std::shared_ptr<AnswerFile> file,
                       std::function<void(bool)> answered);

// The extension's folder beside the executable, when there is one.
std::optional<std::string> extension_folder();

}  // namespace korvanest::shell::gtk
