/*
 * Lets commands, plug-in calls, channels and events run without a window and keeps what they
 * produce for a caller to read. Calls that can be read meet in invoke_on, which offers them to the
 * plug-in host first and then to the application's invoke hook; a PromiseResponder turns the
 * answer into a future. Channel sends and emitted events are appended under one mutex and
 * signalled on one condition variable, on which the wait methods sleep. Dialogs, clipboard and
 * window state sit in Providers under a lock of their own. The hooks arrive with start, so before
 * it only plug-in calls can succeed.
 */
#include "shell/headless/headless_shell.hpp"

#include <stdexcept>

#include "shell/call_message.hpp"

namespace korvanest::shell {

// Shared by the shell's channel map and each HeadlessChannel made for the same id. It has no lock
// of its own: the shell's mutex_ guards every field.
struct HeadlessShell::ChannelState {
  // Kept as the text the page would receive and parsed when read, as the
  // page parses it on its own side.
  std::vector<std::string> messages;
  // Must change together with the list: a send adds the length of its text and a take resets it to
  // 0. After sends of {} and [1] it is 5.
  std::size_t bytes = 0;  // of `messages`
  // Set once a reader takes messages: only such a reader holds a stream back.
  bool taking = false;
  // Refuses further sends but leaves the stored messages readable.
  bool closed = false;
};

// The sending end of a channel. It locks and signals through the shell it refers to, so it must
// not be used after that shell is destroyed.
class HeadlessShell::HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(HeadlessShell& shell, std::shared_ptr<ChannelState> state)
      : shell_(shell), state_(std::move(state)) {}

  bool send(const json& message) override {
    std::lock_guard lock(shell_.mutex_);
    // Tested under the same lock as the append, so no message can slip in once close_channel has
    // returned.
    if (state_->closed) return false;
    // Round-trip through text, as the real channel does, so tests see what the page would.
    state_->messages.push_back(message.dump());
    // Counts the serialized text, quotes and escapes included: the string ab adds 4 bytes.
    state_->bytes += state_->messages.back().size();
    // Waits for different channels and events share this condition variable, so all of them must
    // wake and test their own condition; waking just one could pick the wrong waiter.
    shell_.cv_.notify_all();
    return true;
  }

  // Stores the text unchecked. Text that is not JSON shows up only when a reader parses it, as a
  // discarded value.
  bool send_text(const std::string& message_json) override {
    std::lock_guard lock(shell_.mutex_);
    if (state_->closed) return false;
    state_->messages.push_back(message_json);
    state_->bytes += message_json.size();
    shell_.cv_.notify_all();
    return true;
  }

  // What is not yet taken, once a reader takes messages (a test that reads
  // only at the end never holds the stream back).
  std::size_t unread_bytes() const override {
    std::lock_guard lock(shell_.mutex_);
    // With 300 bytes queued and no take so far this is 0; after a first take, a new message of 40
    // bytes makes it 40.
    return state_->taking ? state_->bytes : 0;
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

// Turns the first answer, whether resolved or rejected, into the value of a future.
class PromiseResponder final : public Responder {
 public:
  // `parse`: also read the answer text back into a value, as the page does
  // on its side; without it only the text is kept.
  explicit PromiseResponder(bool parse = true) : parse_(parse) {}
  void resolve(json value) override { finish(true, value.dump()); }
  void resolve_text(std::string json_text) override { finish(true, std::move(json_text)); }
  void reject(json value) override { finish(false, value.dump()); }
  // Call once per responder: a promise hands out its future a single time and throws on a second
  // request.
  std::future<InvokeResult> future() { return promise_.get_future(); }

 private:
  // Answers cross the bridge as JSON text; do the same here.
  void finish(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    // The first answer wins. Setting a promise twice throws, so later answers are dropped, and the
    // lock keeps two threads from both passing this test.
    if (done_) return;
    done_ = true;
    InvokeResult result{ok, nullptr, std::move(text)};
    if (parse_) {
      // The last argument turns off exceptions, so bad text comes back as a discarded value that
      // can be tested below.
      result.value = json::parse(result.text, nullptr, false);
      // Text that is not JSON fails on the page's side as well.
      if (result.value.is_discarded()) result = InvokeResult{false, "the answer is not JSON", result.text};
    }
    promise_.set_value(std::move(result));
  }
  const bool parse_;
  std::mutex mutex_;
  bool done_ = false;
  std::promise<InvokeResult> promise_;
};

}  // namespace

// Dialogs from a queue, an in-memory clipboard and a window that is only state.
class HeadlessShell::Providers final : public plugins::DialogProvider,
                                       public plugins::ClipboardProvider,
                                       public plugins::WindowControl {
 public:
  void open(const plugins::OpenDialogOptions& o,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Recorded before an answer is looked for, so the request is listed even when nothing was
    // queued.
    record({{"kind", "open"}, {"title", o.title}, {"directory", o.directory}, {"multiple", o.multiple}});
    const json answer = next_answer();
    // The queue's lock is already released here, so the callback may queue answers or read the
    // requests without blocking itself.
    if (answer.is_string()) return done(std::vector<std::string>{answer.get<std::string>()});
    if (!answer.is_array()) return done(std::nullopt);
    std::vector<std::string> paths;
    // Items that are not text are skipped: an array of "/a", 3 and "/b" gives two paths. An empty
    // array gives an empty list, which the dialog plug-in answers like a cancelled dialog.
    for (const auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
    done(std::move(paths));
  }

  void save(const plugins::SaveDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    record({{"kind", "save"}, {"title", o.title}, {"defaultPath", o.default_path ? json(*o.default_path) : json()}});
    const json answer = next_answer();
    // Only a text counts as a path; a queued array or boolean cancels the save.
    done(answer.is_string() ? std::optional(answer.get<std::string>()) : std::nullopt);
  }

  void message(const plugins::MessageDialogOptions& o, std::function<void(bool)> done) override {
    record({{"kind", "message"}, {"title", o.title}, {"message", o.message}});
    const json answer = next_answer();
    // The type is tested first because get<bool> throws on other types; null or a text therefore
    // means not confirmed.
    done(answer.is_boolean() && answer.get<bool>());
  }

  void read_text(std::function<void(std::optional<std::string>)> done) override { done(clipboard()); }
  void write_text(const std::string& text) override { set_clipboard(text); }

  plugins::WindowState state() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void minimize() override { update([](auto& w) { w.minimized = true; }); }
  void maximize() override { update([](auto& w) { w.maximized = true; }); }
  void unmaximize() override { update([](auto& w) { w.maximized = false; }); }
  // Changes only the recorded state: no run event is sent and the shell keeps working.
  void close() override { update([](auto& w) { w.visible = false; }); }
  void start_dragging() override {}
  void set_theme(const std::optional<std::string>& theme) override {
    update([&](auto& w) { w.theme = theme.value_or("dark"); });
  }
  void collect_garbage(std::chrono::milliseconds) override {}  // no web view here

  void push_answer(json answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::optional<std::string> clipboard() {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  void set_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
  }

 private:
  template <class F>
  void update(F f) {
    // The change runs with the lock held, so it must not call another method of this class that
    // locks: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    f(window_);
  }
  void record(json request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  json next_answer() {
    std::lock_guard lock(mutex_);
    // Becomes a JSON null, which open and save read as cancelled and message as not confirmed.
    if (answers_.empty()) return nullptr;
    json answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  // Mutable so that the const state() can lock it. It is separate from the shell's mutex_, so
  // dialog traffic does not hold up channels or events.
  mutable std::mutex mutex_;
  std::deque<json> answers_;
  std::vector<json> requests_;
  std::optional<std::string> clipboard_;
  plugins::WindowState window_{.inner_width = 1200, .inner_height = 800, .outer_width = 1200, .outer_height = 800,
                               .title = "korvanest"};
};

HeadlessShell::HeadlessShell() : HeadlessShell(HeadlessOptions{}) {}

// The plug-in host is given plain pointers to this shell and to the providers, so the providers
// must exist first and outlive it. The members are declared in that order, which also destroys the
// host before the providers.
HeadlessShell::HeadlessShell(HeadlessOptions options) : providers_(std::make_unique<Providers>()) {
  plugins::PluginServices services;
  services.shell = this;
  services.dialogs = providers_.get();
  services.clipboard = providers_.get();
  services.window = providers_.get();
  // Nothing restarts; the flag is what restart_requested() reports.
  services.restart = [this] { restart_requested_ = true; };
  services.opener_program = std::move(options.opener_program);
  plugins_ = std::make_unique<plugins::PluginHost>(std::move(services));
}

// Defined here because destroying the unique_ptr to Providers needs the complete type, which the
// header only declares.
HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::start(AppHooks hooks) {
  // Stored before setup runs, so setup can already invoke the application's commands through this
  // shell.
  hooks_ = std::move(hooks);
  if (hooks_.setup) hooks_.setup(*this);
  // Set only after setup returns: if setup throws, stop() sends no exit events.
  started_ = true;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent::Ready);
}

void HeadlessShell::stop() {
  if (!started_) return;
  // Cleared before the hooks run, so a stop() called from inside one of them returns at once
  // instead of sending the events again.
  started_ = false;
  if (hooks_.on_run_event) {
    hooks_.on_run_event(*this, RunEvent::ExitRequested);
    hooks_.on_run_event(*this, RunEvent::Exit);
  }
}

std::future<InvokeResult> HeadlessShell::invoke(std::string name, json args) {
  return invoke_as("main", true, std::move(name), std::move(args));
}

std::future<InvokeResult> HeadlessShell::invoke_text(std::string name, json args) {
  return invoke_on("main", true, std::move(name), std::move(args), false);
}

std::future<InvokeResult> HeadlessShell::invoke_as(std::string window_label, bool local_page, std::string name,
                                                   json args) {
  return invoke_on(std::move(window_label), local_page, std::move(name), std::move(args), true);
}

std::future<InvokeResult> HeadlessShell::invoke_message(std::string_view message_json) {
  CallMessage read = read_call_message(message_json);
  // The lookup is skipped for a malformed message, and the test below checks that flag first, so
  // the iterator is dereferenced only when a name was found.
  const auto name = read.malformed ? read.message.end() : read.message.find("name");
  if (read.malformed || name == read.message.end() || !name->is_string() ||
      read.message.value("kind", std::string("invoke")) != "invoke") {
    // Rejected through a responder so that the caller gets a ready future of the usual form, whose
    // text is the quoted JSON string.
    auto responder = std::make_shared<PromiseResponder>(true);
    auto future = responder->future();
    responder->reject("malformed call");
    return future;
  }
  std::string command = name->get<std::string>();
  // A call without args gets an empty object, the same default as invoke. A fault found while
  // reading args does not stop the call here; it travels on with it.
  json args = read.message.contains("args") ? std::move(read.message["args"]) : json::object();
  return invoke_on("main", true, std::move(command), std::move(args), true, std::move(read.args_fault));
}

std::future<InvokeResult> HeadlessShell::invoke_on(std::string window_label, bool local_page, std::string name,
                                                   json args, bool parse, std::optional<ArgFault> args_fault) {
  auto responder = std::make_shared<PromiseResponder>(parse);
  auto future = responder->future();
  // True means the plug-in host has taken the call, so the hook must not see it. The arguments are
  // not moved, as the application's command may still need them, and the fault pointer refers to a
  // local that is moved away below.
  if (plugins_->handle(name, args, responder, window_label, local_page, args_fault ? &*args_fault : nullptr))
    return future;
  if (!local_page) {
    // Only the program's own pages reach its commands.
    responder->reject(command_not_allowed_text(name));
    return future;
  }
  // The name is copied rather than moved because the rejection below still uses it.
  Call call{name, std::move(args), std::move(args_fault), responder, window_label, this};
  // Without a hook, as before start, each call that gets this far is reported as not found. If a
  // hook answers and still returns false, its answer stands, since the responder ignores the
  // second one.
  const bool handled = hooks_.invoke && hooks_.invoke(std::move(call));
  if (!handled) responder->reject(command_not_found_text(name));
  return future;
}

InvokeResult HeadlessShell::invoke_wait(std::string name, json args, std::chrono::milliseconds timeout) {
  auto future = invoke(std::move(name), std::move(args));
  // A time-out gives up the wait, not the command: it may go on running, and its late answer goes
  // to a promise nobody reads.
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("command did not answer in time");
  return future.get();
}

std::uint64_t HeadlessShell::create_channel() {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are not reused; closing a channel keeps its entry, so old ids stay
  // readable.
  const auto id = next_channel_++;
  channels_[id] = std::make_shared<ChannelState>();
  return id;
}

// For id 7 this is the prefix followed by 7, the form channel_from_arg takes apart again.
json HeadlessShell::channel_ref(std::uint64_t id) { return std::string(kChannelPrefix) + std::to_string(id); }

namespace {
// Keeps one value per text, in order; a text that cannot be parsed becomes a discarded value
// instead of shifting the rest.
std::vector<json> parsed(const std::vector<std::string>& texts) {
  std::vector<json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(json::parse(t, nullptr, false));
  return out;
}
}  // namespace

std::vector<json> HeadlessShell::channel_messages(std::uint64_t id) {
  std::vector<std::string> texts;
  {
    // Only the copy is made under the lock; parsing follows after it, so a long list does not hold
    // up senders. This read removes nothing and does not mark the reader as taking.
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end()) texts = it->second->messages;
  }
  return parsed(texts);
}

std::vector<std::string> HeadlessShell::take_channel_texts(std::uint64_t id) {
  std::vector<std::string> texts;
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it != channels_.end()) {
    // Set even when no message is waiting, so a reader that starts early holds the stream back
    // from its first message on.
    it->second->taking = true;
    // The swap hands over the whole list without copying and leaves an empty one for later sends.
    texts.swap(it->second->messages);
    it->second->bytes = 0;
  }
  return texts;
}

std::vector<json> HeadlessShell::take_channel_messages(std::uint64_t id) { return parsed(take_channel_texts(id)); }

// Unlike unread_bytes, this also counts messages before the first take.
std::size_t HeadlessShell::channel_bytes(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second->bytes;
}

void HeadlessShell::close_channel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = channels_.find(id); it != channels_.end()) it->second->closed = true;
}

bool HeadlessShell::wait_channel(std::uint64_t id, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = channels_.find(id);
    // Counts the messages held now, not all those ever received: after a take of 3, a wait for 2
    // needs two new ones. An unknown id does not satisfy it, even for 0.
    return it != channels_.end() && it->second->messages.size() >= n;
  });
}

std::shared_ptr<Channel> HeadlessShell::channel_from_arg(const json& arg) {
  if (!arg.is_string()) return nullptr;
  const auto& text = arg.get_ref<const std::string&>();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the rest.
  if (text.rfind(kChannelPrefix, 0) != 0) return nullptr;
  std::uint64_t id = 0;
  try {
    // Throws when no number follows the prefix or when it does not fit; both end as no channel.
    id = std::stoull(text.substr(kChannelPrefix.size()));
  } catch (...) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return nullptr;
  // Each call makes a new object over the same state, so two channels from one id add to one list
  // and close together.
  return std::make_shared<HeadlessChannel>(*this, it->second);
}

bool HeadlessShell::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(mutex_);
  // The trip through text leaves the payload as a page would read it; a NaN, for instance, becomes
  // null.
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
    // Recounted from the list at each wake-up: a, b, a gives 2 for the name a. Events removed by
    // clear_events no longer count.
    for (const auto& e : events_) count += e.name == name;
    return count >= n;
  });
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void HeadlessShell::click_menu_item(std::string_view id) {
  // The id is passed on without a look at the installed menu; before install_menu the click does
  // nothing.
  if (menu_handler_) menu_handler_(id);
}

// Only records the code, the last one winning; the exit events come from stop().
void HeadlessShell::request_exit(int code) { exit_code_ = code; }

void HeadlessShell::queue_dialog_answer(json answer) { providers_->push_answer(std::move(answer)); }
std::vector<json> HeadlessShell::dialog_requests() { return providers_->requests(); }
std::optional<std::string> HeadlessShell::clipboard_text() { return providers_->clipboard(); }
void HeadlessShell::set_clipboard_text(std::optional<std::string> text) { providers_->set_clipboard(std::move(text)); }
plugins::WindowState HeadlessShell::window_state() { return providers_->state(); }

void HeadlessShell::install_menu(std::vector<Submenu> menu, MenuHandler on_menu_event) {
  menu_ = std::move(menu);
  menu_handler_ = std::move(on_menu_event);
}

}  // namespace korvanest::shell
