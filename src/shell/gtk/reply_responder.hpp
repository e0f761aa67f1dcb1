// The window's answer to one call of the page, and the road it takes back:
// the call's reply, or the held road for a large answer (held_answer.hpp).
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/gtk/held_answer.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/page_state.hpp"
#include "shell/shell.hpp"

namespace korvanest::shell::gtk {

// Where one call's answer goes: its reply, and the bridge's slot for a
// large answer. Copied into the work that delivers it.
struct AnswerRoad {
  std::shared_ptr<MainQueue> queue;
  WebKitScriptMessageReply* reply = nullptr;
  JSCValue* message = nullptr;
  std::shared_ptr<ViewLink> view;
  std::optional<HeldSlot> slot;
};

// The pieces of an answer that go ahead of it (defined beside the responder).
class PieceLine;

// Answers one call of the page. The reply is handed back on the main thread
// as a JSON envelope ({"ok": true, "value": ...} or {"ok": false, "error": ...})
// that the page's script turns into resolve or reject; a large answer written
// as text takes the held road when the call named its slot, and a read's
// rows may go ahead of it as pieces.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCValue* message,
                 std::shared_ptr<ViewLink> view, std::optional<HeldSlot> slot);
  ~ReplyResponder() override;
  void resolve(json value) override;
  void resolve_text(std::string json_text) override;
  void reject(json value) override;
  std::shared_ptr<AnswerPieces> answer_pieces() override;
  void resolve_text_after_pieces(std::string json_text, std::function<std::string()> whole) override;

 private:
  void deliver(const json& envelope);

  AnswerRoad road_;
  std::atomic<bool> done_{false};
  std::mutex pieces_mutex_;
  std::shared_ptr<PieceLine> pieces_;
};

}  // namespace korvanest::shell::gtk
