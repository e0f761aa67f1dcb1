// A channel's line to the page of the window: the messages a command streams
// to the page's channel go as items of the page's script batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/page_state.hpp"
#include "shell/shell.hpp"

namespace korvanest::shell::gtk {

// Channel messages go to the page as items of a batch, numbered and queued
// under the line's lock so that queue order is index order; the queue joins
// items queued back to back into one evaluation.
class PageChannel final : public Channel {
 public:
  PageChannel(std::shared_ptr<PageState> page, std::shared_ptr<MainQueue> queue, std::shared_ptr<ChannelLine> line,
              std::uint64_t generation, std::uint64_t id)
      : page_(std::move(page)), queue_(std::move(queue)), line_(std::move(line)), generation_(generation), id_(id) {}

  bool send(const json& message) override;
  // The text comes from our own JSON writer: it is already a JSON value and
  // is evaluated as one, without a parse and a second write here.
  bool send_text(const std::string& message_json) override;
  bool is_closed() const override;
  std::size_t unread_bytes() const override;

 private:
  bool post(const std::string& text);

  std::shared_ptr<PageState> page_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<ChannelLine> line_;
  std::uint64_t generation_;
  std::uint64_t id_;
};

}  // namespace korvanest::shell::gtk
