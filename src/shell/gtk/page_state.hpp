// What the window's responders and channels share with it and may outlive
// it: the page's generation, each channel's line to the page, and the view
// while it lives.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace korvanest::shell::gtk {

// One channel's message counter for the current page.
struct ChannelLine {
  std::mutex mutex;
  std::uint64_t next_index = 0;
  // Script bytes queued for the page whose evaluation has not finished yet.
  std::atomic<std::size_t> in_flight_bytes{0};
};

// What responders and channels share with the window and may outlive it.
// A page generation ends when the view commits a new document.
class PageState {
 public:
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  void next_generation() {
    std::lock_guard lock(mutex_);
    ++generation_;
    dropped_.clear();
    lines_.clear();
  }
  void mark_gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }
  void drop(std::uint64_t generation, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) dropped_.insert(id);
  }
  bool is_open(std::uint64_t generation, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return !gone_ && generation == generation_ && !dropped_.count(id);
  }
  std::shared_ptr<ChannelLine> line(std::uint64_t id, std::uint64_t& generation) {
    std::lock_guard lock(mutex_);
    generation = generation_;
    auto& line = lines_[id];
    if (!line) line = std::make_shared<ChannelLine>();
    return line;
  }

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 1;
  std::set<std::uint64_t> dropped_;
  std::map<std::uint64_t, std::shared_ptr<ChannelLine>> lines_;
  bool gone_ = false;
};

// The window's view while it lives; read and cleared on the main thread only.
struct ViewLink {
  WebKitWebView* view = nullptr;
};

}  // namespace korvanest::shell::gtk
