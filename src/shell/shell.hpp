// What the program asks of the desktop shell that hosts the web view.
//
// Two implementations exist: gtk/ (the real window) and headless/ (in-process,
// for tests and benchmarks). Both route calls through the same InvokeHandler,
// so a test through the headless shell exercises the real command table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvanest::shell {

using json = nlohmann::ordered_json;

// Rows of a call's answer sent to the page ahead of the answer, while the
// command still reads them. Called from one task at a time, in order.
class AnswerPieces {
 public:
  virtual ~AnswerPieces() = default;
  // One piece: a JSON array of rows, written by our own writer. False once
  // pieces are no longer taken (nothing more need be sent).
  virtual bool send(std::string rows_json) = 0;
};

// One-shot answer of a call. Either method may be called from any thread; the
// first call wins and later ones are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(json value) = 0;
  // Resolves with a value already written as compact JSON text (large
  // answers are written straight to text, and a cache may keep them so).
  // The default parses it and resolves with the value; a text that is not
  // JSON rejects.
  virtual void resolve_text(std::string json_text) {
    json value = json::parse(json_text, nullptr, false);
    if (value.is_discarded()) {
      reject("the answer is not JSON");
      return;
    }
    resolve(std::move(value));
  }
  // value is an AppError object or a plain JSON string.
  virtual void reject(json value) = 0;
  // Where this call's answer can take its rows ahead of it; null (the
  // default) when it cannot. The same object for every ask of one call.
  virtual std::shared_ptr<AnswerPieces> answer_pieces() { return nullptr; }
  // Resolves with `json_text`, whose "rows" is {"pieces":N}: the N rows sent
  // as pieces stand there. Should the page not hold them all, `whole` writes
  // the answer with its rows (it may run on any thread). Default: whole().
  virtual void resolve_text_after_pieces(std::string json_text, std::function<std::string()> whole) {
    (void)json_text;
    resolve_text(whole());
  }
};

// An ordered result channel to the page, created by the page and passed as an
// argument of a call. Messages arrive in the order sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the page has dropped the channel (or the window is gone).
  virtual bool send(const json& message) = 0;
  virtual bool is_closed() const = 0;
  // Sends a message already written as compact JSON text (large streamed
  // results are written straight to text). The default parses it and sends
  // the value; false as for send, and for a text that is not JSON.
  virtual bool send_text(const std::string& message_json) {
    json value = json::parse(message_json, nullptr, false);
    if (value.is_discarded()) return false;
    return send(value);
  }
  // Bytes of the messages sent but not yet delivered to the page, so that a
  // long stream can wait for a slow page instead of queueing without bound.
  // 0 when the shell cannot tell.
  virtual std::size_t unread_bytes() const { return 0; }
};

class Shell;

// An argument the shell's reader refused while reading the call (a member
// given twice anywhere inside it): the command answers with its own argument
// error for `key`, before any of its work runs.
struct ArgFault {
  std::string key;     // the argument holding the fault
  std::string reason;  // "duplicate field `x`"
};

// A call of an application command, as the shell hands it over.
struct Call {
  std::string name;
  json args = json::object();
  std::optional<ArgFault> args_fault;
  std::shared_ptr<Responder> responder;
  std::string window_label = "main";
  Shell* shell = nullptr;
  // The window's page generation the call came from (a new document is a
  // new one); 0 for a call that comes from no page.
  std::uint64_t page = 0;
};

// Returns whether the name was handled. Unknown names return false and the
// shell rejects with "Command <name> not found".
using InvokeHandler = std::function<bool(Call&&)>;

enum class RunEvent { Ready, ExitRequested, Exit };

// The application menu as the program describes it; predefined items are the
// platform's own and produce no menu event.
struct MenuItem {
  enum class Kind { Custom, Predefined, Separator };
  Kind kind = Kind::Custom;
  std::string id;           // custom items: the id reported by menu events
  std::string label;        // custom items: the label
  std::string accelerator;  // custom items: "Ctrl+," and the like; empty for none
  std::string predefined;   // predefined items: "about", "quit", "copy", ...
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};
using MenuHandler = std::function<void(std::string_view item_id)>;

// What the program hands the shell before its loop runs.
// Where the main window is and how large (its size when not maximised), and
// whether it is maximised: what is kept from one run to the next.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct AppHooks {
  // Runs once on the main thread when the loop is ready, after the main window
  // exists; throwing ends the program ("Failed to setup app: ...").
  std::function<void(class Shell&)> setup;
  InvokeHandler invoke;
  std::function<void(class Shell&, RunEvent)> on_run_event;
  // The window was moved, resized, maximised or restored (on the main
  // thread, once the changes have settled), and once more as the exit begins.
  std::function<void(const WindowGeometry&)> on_window_geometry;
  // The page of generation `page` is gone, and every one before it: a new
  // document was committed or the page's process ended (main thread). What
  // the core kept for those pages alone can be let go.
  std::function<void(std::uint64_t page)> on_page_ended;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void install_menu(std::vector<Submenu> menu, MenuHandler on_menu_event) = 0;

  // Sends an event to every window and every native listener. The name has
  // already been checked by the caller (see is_valid_event_name).
  virtual bool emit(std::string_view event, const json& payload) = 0;

  // Resolves a channel argument ("__CHANNEL__:<id>") of a call; null when the
  // text is not a channel reference of this shell.
  virtual std::shared_ptr<Channel> channel_from_arg(const json& arg) = 0;

  // Asks the event loop to end (after the exit handling has run).
  virtual void request_exit(int code) = 0;

  // Puts the main window where a previous run left it (main thread, during
  // setup). A place no screen shows any more keeps the toolkit's own.
  virtual void restore_window_geometry(const WindowGeometry&) {}
};

// Letters, digits, "-", "/", ":" and "_" only (and not empty).
bool is_valid_event_name(std::string_view name);
inline constexpr const char* kInvalidEventNameMessage =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}
inline std::string command_not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// The per-user data folder of an application identifier:
// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
// Throws std::runtime_error when neither variable gives a folder.
std::filesystem::path resolve_app_data_dir(std::string_view identifier);

// The prefix under which the page passes channels in call arguments.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace korvanest::shell
