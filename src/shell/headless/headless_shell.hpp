// An in-process shell for tests and benchmarks: runs the same command table
// and the same plug-ins (behind the same ACL) as the real window, records
// events and channel messages, and answers dialogs from a queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/plugin_host.hpp"
#include "shell/shell.hpp"

namespace korvanest::shell {

struct InvokeResult {
  bool ok = false;
  json value;  // the answer, or the rejection (AppError object or string)
  std::string text;  // the answer or the rejection as the JSON text the page receives
};

struct RecordedEvent {
  std::string name;
  json payload;
};

struct HeadlessOptions {
  // The program the opener plug-in starts with the URL (tests point it at a recorder).
  std::string opener_program = "/usr/bin/xdg-open";
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell();
  explicit HeadlessShell(HeadlessOptions options);
  ~HeadlessShell() override;

  // Runs setup and delivers the ready event, as the real loop does.
  void start(AppHooks hooks);
  // Delivers exit-requested, then exit.
  void stop();

  // Calls a command as the page would; the future is set when it answers.
  std::future<InvokeResult> invoke(std::string name, json args = json::object());
  // As invoke, keeping only the answer's text (value stays null): what a
  // command costs up to the text the page receives.
  std::future<InvokeResult> invoke_text(std::string name, json args = json::object());
  // Calls a command from the message text the page posts
  // ({"kind": "invoke", "name": ..., "args": {...}}), read by the window's
  // own reader; "malformed call" when it cannot be read.
  std::future<InvokeResult> invoke_message(std::string_view message_json);
  // Convenience: invoke and wait (throws std::runtime_error on time-out).
  InvokeResult invoke_wait(std::string name, json args = json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // As invoke, from another window or from a page not served by the program.
  std::future<InvokeResult> invoke_as(std::string window_label, bool local_page, std::string name,
                                      json args = json::object());

  // Dialogs: each one the page opens takes the next queued answer (null:
  // cancelled; a path text or an array of them for open/save; a boolean for
  // a message). With nothing queued the dialog is cancelled.
  void queue_dialog_answer(json answer);
  // What each dialog was asked to show: {"kind": "open"|"save"|"message", ...}.
  std::vector<json> dialog_requests();
  std::optional<std::string> clipboard_text();
  void set_clipboard_text(std::optional<std::string> text);
  plugins::WindowState window_state();
  bool restart_requested() const { return restart_requested_; }
  plugins::PluginHost& plugins() { return *plugins_; }

  // A channel as the page creates it; pass channel_ref(id) in the args.
  std::uint64_t create_channel();
  static json channel_ref(std::uint64_t id);
  std::vector<json> channel_messages(std::uint64_t id);
  // Moves out the messages received so far, as a page consumes a long
  // stream, so that they do not pile up here. Messages are parsed here, by
  // the reader, as the page parses them on its side. From the first take on,
  // the bytes of the messages not yet taken are the channel's unread bytes,
  // which hold a fast stream back.
  std::vector<json> take_channel_messages(std::uint64_t id);
  std::vector<std::string> take_channel_texts(std::uint64_t id);
  // The bytes of the messages received and not yet taken.
  std::size_t channel_bytes(std::uint64_t id);
  void close_channel(std::uint64_t id);
  // Waits until the channel has at least n messages (false on time-out).
  bool wait_channel(std::uint64_t id, std::size_t n, std::chrono::milliseconds timeout);

  std::vector<RecordedEvent> events();
  std::vector<RecordedEvent> events_named(std::string_view name);
  bool wait_event(std::string_view name, std::size_t n, std::chrono::milliseconds timeout);
  void clear_events();

  const std::vector<Submenu>& menu() const { return menu_; }
  void click_menu_item(std::string_view id);

  // Shell interface.
  bool emit(std::string_view event, const json& payload) override;
  std::shared_ptr<Channel> channel_from_arg(const json& arg) override;
  void request_exit(int code) override;
  void install_menu(std::vector<Submenu> menu, MenuHandler on_menu_event) override;

  std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::future<InvokeResult> invoke_on(std::string window_label, bool local_page, std::string name, json args,
                                      bool parse, std::optional<ArgFault> args_fault = std::nullopt);

  struct ChannelState;
  class HeadlessChannel;
  class Providers;

  AppHooks hooks_;
  std::vector<Submenu> menu_;
  MenuHandler menu_handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::map<std::uint64_t, std::shared_ptr<ChannelState>> channels_;
  std::uint64_t next_channel_ = 1;
  std::optional<int> exit_code_;
  bool started_ = false;
  std::atomic<bool> restart_requested_{false};
  std::unique_ptr<Providers> providers_;
  std::unique_ptr<plugins::PluginHost> plugins_;
};

}  // namespace korvanest::shell
