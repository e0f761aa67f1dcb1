#include "shell/headless/headless_shell.hpp"

#include <stdexcept>

namespace korvanest::shell {

struct HeadlessShell::ChannelState {
  std::vector<json> messages;
  bool closed = false;
};

class HeadlessShell::HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(HeadlessShell& shell, std::shared_ptr<ChannelState> state)
      : shell_(shell), state_(std::move(state)) {}

  bool send(const json& message) override {
    std::lock_guard lock(shell_.mutex_);
    if (state_->closed) return false;
    // Round-trip through text, as the real channel does, so tests see what the page would.
    state_->messages.push_back(json::parse(message.dump()));
    shell_.cv_.notify_all();
    return true;
  }

  bool is_closed() const override {
    std::lock_guard lock(shell_.mutex_);
    return state_->closed;
  }

 private:
  HeadlessShell& shell_;
  std::shared_ptr<ChannelState> state_;
};

namespace {

class PromiseResponder final : public Responder {
 public:
  void resolve(json value) override { finish(true, std::move(value)); }
  void reject(json value) override { finish(false, std::move(value)); }
  std::future<InvokeResult> future() { return promise_.get_future(); }

 private:
  void finish(bool ok, json value) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    // Answers cross the bridge as JSON text; do the same here.
    promise_.set_value(InvokeResult{ok, json::parse(value.dump())});
  }
  std::mutex mutex_;
  bool done_ = false;
  std::promise<InvokeResult> promise_;
};

}  // namespace

HeadlessShell::HeadlessShell() = default;

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::start(AppHooks hooks) {
  hooks_ = std::move(hooks);
  if (hooks_.setup) hooks_.setup(*this);
  started_ = true;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent::Ready);
}

void HeadlessShell::stop() {
  if (!started_) return;
  started_ = false;
  if (hooks_.on_run_event) {
    hooks_.on_run_event(*this, RunEvent::ExitRequested);
    hooks_.on_run_event(*this, RunEvent::Exit);
  }
}

std::future<InvokeResult> HeadlessShell::invoke(std::string name, json args) {
  auto responder = std::make_shared<PromiseResponder>();
  auto future = responder->future();
  if (name.rfind("plugin:", 0) == 0) {
    // Plug-in operations are served by the real window's shell only.
    responder->reject(command_not_allowed_text(name));
    return future;
  }
  Call call{name, std::move(args), responder, "main", this};
  const bool handled = hooks_.invoke && hooks_.invoke(std::move(call));
  if (!handled) responder->reject(command_not_found_text(name));
  return future;
}

InvokeResult HeadlessShell::invoke_wait(std::string name, json args, std::chrono::milliseconds timeout) {
  auto future = invoke(std::move(name), std::move(args));
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("command did not answer in time");
  return future.get();
}

std::uint64_t HeadlessShell::create_channel() {
  std::lock_guard lock(mutex_);
  const auto id = next_channel_++;
  channels_[id] = std::make_shared<ChannelState>();
  return id;
}

json HeadlessShell::channel_ref(std::uint64_t id) { return std::string(kChannelPrefix) + std::to_string(id); }

std::vector<json> HeadlessShell::channel_messages(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  return it == channels_.end() ? std::vector<json>{} : it->second->messages;
}

void HeadlessShell::close_channel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = channels_.find(id); it != channels_.end()) it->second->closed = true;
}

bool HeadlessShell::wait_channel(std::uint64_t id, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = channels_.find(id);
    return it != channels_.end() && it->second->messages.size() >= n;
  });
}

std::shared_ptr<Channel> HeadlessShell::channel_from_arg(const json& arg) {
  if (!arg.is_string()) return nullptr;
  const auto& text = arg.get_ref<const std::string&>();
  if (text.rfind(kChannelPrefix, 0) != 0) return nullptr;
  std::uint64_t id = 0;
  try {
    id = std::stoull(text.substr(kChannelPrefix.size()));
  } catch (...) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return nullptr;
  return std::make_shared<HeadlessChannel>(*this, it->second);
}

bool HeadlessShell::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), json::parse(payload.dump())});
  cv_.notify_all();
  return true;
}

std::vector<RecordedEvent> HeadlessShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> HeadlessShell::events_named(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool HeadlessShell::wait_event(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& e : events_) count += e.name == name;
    return count >= n;
  });
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void HeadlessShell::click_menu_item(std::string_view id) {
  if (menu_handler_) menu_handler_(id);
}

void HeadlessShell::request_exit(int code) { exit_code_ = code; }

void HeadlessShell::install_menu(std::vector<Submenu> menu, MenuHandler on_menu_event) {
  menu_ = std::move(menu);
  menu_handler_ = std::move(on_menu_event);
}

}  // namespace korvanest::shell
