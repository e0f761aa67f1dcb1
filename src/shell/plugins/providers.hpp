// What the plug-ins need from the shell that hosts them: dialogs, the
// clipboard and the window. The real window serves them with GTK; the
// headless shell answers from queues and plain state.
//
// Every method is called on the shell's main thread; a `done` callback may be
// called later, also on the main thread, exactly once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvanest::shell::plugins {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "sql", "csv"
};

struct OpenDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Chosen paths (absolute), or nothing when the user cancelled.
  virtual void open(const OpenDialogOptions& options,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) = 0;
  // True when the user confirmed (OK or Yes).
  virtual void message(const MessageDialogOptions& options, std::function<void(bool)> done) = 0;
};

class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;
  // Nothing when the clipboard holds no text.
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void write_text(const std::string& text) = 0;
};

struct WindowState {
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool visible = true;
  bool decorated = false;
  bool resizable = true;
  int inner_width = 0, inner_height = 0;
  int outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  std::string title;
  std::string theme = "dark";  // "dark" or "light"
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual WindowState state() const = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  // As if the user closed the window: the program's exit handling runs.
  virtual void close() = 0;
  // Starts moving the window with the pointer (the page's title strip).
  virtual void start_dragging() = 0;
  // "dark", "light", or nothing for the system's own choice.
  virtual void set_theme(const std::optional<std::string>& theme) = 0;
  // Has the web view collect its JavaScript garbage once `delay` has passed
  // (zero: now). A later call replaces one still waiting.
  virtual void collect_garbage(std::chrono::milliseconds delay) = 0;
};

}  // namespace korvanest::shell::plugins
