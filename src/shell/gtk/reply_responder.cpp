#include "shell/gtk/reply_responder.hpp"

#include <thread>

#include "shell/gtk/answer_file.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/held_answer_message.hpp"

namespace korvanest::shell::gtk {
namespace {

void deliver_text(const AnswerRoad& road, std::string envelope_text) {
  // Once the queue is closed the window is gone: the references are left to the process exit.
  road.queue->post([reply = road.reply, message = road.message, text = std::move(envelope_text)] {
    reply_with_text(reply, message, text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(message);
  });
}

// Any thread but the main one for a large text: it is written once more here.
// The text comes from our own JSON writers: it goes into the envelope as it
// stands, made ASCII-safe as script_json would have written it.
void deliver_answer_text(const AnswerRoad& road, std::string json_text) {
  if (road.slot && json_text.size() >= kHeldAnswerMinBytes) {
    // Written as the reply road would write it; row keys that count on are
    // left for the page to write.
    std::shared_ptr<AnswerFile> file = AnswerFile::write_envelope(json_text, counted_answer_keys(json_text));
    if (file) {
      json_text = std::string();
      road.queue->post([reply = road.reply, message = road.message, view = road.view, slot = *road.slot,
                        file = std::move(file)] { send_held_answer(view->view, slot, file, reply, message); });
      return;
    }
  }
  std::string envelope;
  envelope.reserve(json_text.size() + 32);
  envelope += "{\"ok\":true,\"value\":";
  append_script_json_text(envelope, json_text);
  envelope += '}';
  deliver_text(road, std::move(envelope));
}

}  // namespace

// The pieces of one call's answer on their way to the extension, in order.
// send() runs on the command's task; the rest on the main thread.
class PieceLine final : public AnswerPieces, public std::enable_shared_from_this<PieceLine> {
 public:
  PieceLine(std::shared_ptr<MainQueue> queue, std::shared_ptr<ViewLink> view, HeldSlot slot)
      : queue_(std::move(queue)), view_(std::move(view)), slot_(std::move(slot)) {}

  bool send(std::string rows_json) override {
    if (refused_.load(std::memory_order_acquire)) return false;
    std::shared_ptr<AnswerFile> file = AnswerFile::write_envelope(rows_json);
    if (!file) {
      refused_.store(true, std::memory_order_release);
      return false;
    }
    sent_.fetch_add(1, std::memory_order_acq_rel);
    queue_->post([self = shared_from_this(), file = std::move(file)] {
      if (self->refused_.load(std::memory_order_acquire)) {
        self->answered(false);
        return;
      }
      send_answer_piece(self->view_->view, self->slot_, file, [self](bool taken) { self->answered(taken); });
    });
    return true;
  }

  // Main thread, after the last send: `then(all_taken)` once the extension
  // has answered for every piece.
  void when_settled(std::function<void(bool)> then) {
    if (answered_ == sent_.load(std::memory_order_acquire)) {
      then(!refused_.load(std::memory_order_acquire));
      return;
    }
    settled_ = std::move(then);
  }

 private:
  void answered(bool taken) {
    ++answered_;
    if (!taken) refused_.store(true, std::memory_order_release);
    if (settled_ && answered_ == sent_.load(std::memory_order_acquire)) {
      auto then = std::move(settled_);
      settled_ = nullptr;
      then(!refused_.load(std::memory_order_acquire));
    }
  }

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<ViewLink> view_;
  HeldSlot slot_;
  std::atomic<bool> refused_{false};
  std::atomic<std::size_t> sent_{0};
  std::size_t answered_ = 0;  // main thread
  std::function<void(bool)> settled_;
};

ReplyResponder::ReplyResponder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply,
                               JSCValue* message, std::shared_ptr<ViewLink> view, std::optional<HeldSlot> slot)
    : road_{std::move(queue), webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(message)),
            std::move(view), std::move(slot)} {}

ReplyResponder::~ReplyResponder() {
  if (!done_.exchange(true)) deliver({{"ok", false}, {"error", "the command ended without an answer"}});
}

void ReplyResponder::resolve(json value) {
  if (!done_.exchange(true)) deliver({{"ok", true}, {"value", std::move(value)}});
}

void ReplyResponder::resolve_text(std::string json_text) {
  if (!done_.exchange(true)) deliver_answer_text(road_, std::move(json_text));
}

void ReplyResponder::reject(json value) {
  if (!done_.exchange(true)) deliver({{"ok", false}, {"error", std::move(value)}});
}

std::shared_ptr<AnswerPieces> ReplyResponder::answer_pieces() {
  if (!road_.slot) return nullptr;
  std::lock_guard lock(pieces_mutex_);
  if (!pieces_) pieces_ = std::make_shared<PieceLine>(road_.queue, road_.view, *road_.slot);
  return pieces_;
}

void ReplyResponder::resolve_text_after_pieces(std::string json_text, std::function<std::string()> whole) {
  if (done_.exchange(true)) return;
  std::shared_ptr<PieceLine> line;
  {
    std::lock_guard lock(pieces_mutex_);
    line = pieces_;
  }
  if (!line) {
    deliver_answer_text(road_, whole());
    return;
  }
  road_.queue->post([road = road_, line, text = std::move(json_text), whole = std::move(whole)]() mutable {
    line->when_settled([road, text = std::move(text), whole = std::move(whole)](bool all_taken) mutable {
      if (all_taken) {
        deliver_answer_text(road, std::move(text));
        return;
      }
      // The page lacks a piece: the whole answer, written away from the window's thread.
      std::thread([road, whole = std::move(whole)] { deliver_answer_text(road, whole()); }).detach();
    });
  });
}

void ReplyResponder::deliver(const json& envelope) { deliver_text(road_, script_json(envelope)); }

}  // namespace korvanest::shell::gtk
