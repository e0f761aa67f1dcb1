/*
 * Streams a channel's messages to the page. Both ways of sending meet in one function that numbers
 * the text, counts its bytes and queues it; when the piece settles, the count falls again and a
 * refusal closes the channel.
 */
#include "shell/gtk/page_channel.hpp"

#include <mutex>

#include "shell/gtk/bridge_script.hpp"

namespace korvanest::shell::gtk {

bool PageChannel::send(const json& message) { return post(script_json(message)); }

bool PageChannel::send_text(const std::string& message_json) { return post(message_json); }

bool PageChannel::is_closed() const { return !page_->is_open(generation_, id_); }

std::size_t PageChannel::unread_bytes() const { return line_->in_flight_bytes.load(std::memory_order_relaxed); }

bool PageChannel::post(const std::string& text) {
  if (!page_->is_open(generation_, id_)) return false;
  // Held until the piece is queued: released earlier, it would let another thread queue index 5
  // ahead of index 4.
  std::lock_guard lock(line_->mutex);
  const auto index = line_->next_index++;
  ScriptPiece piece;
  piece.text = channel_item(id_, index, text);
  const std::size_t bytes = piece.text.size();
  line_->in_flight_bytes.fetch_add(bytes, std::memory_order_relaxed);
  piece.wanted = [page = page_, g = generation_, id = id_] { return page->is_open(g, id); };
  // The page answers false for a channel it no longer holds; later sends then fail.
  piece.settle = [page = page_, line = line_, g = generation_, id = id_, bytes](bool refused) {
    line->in_flight_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (refused) page->drop(g, id);
  };
  queue_->post_script(std::move(piece));
  return !queue_->closed();
}

}  // namespace korvanest::shell::gtk
