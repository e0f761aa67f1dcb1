// Native dialogs over GTK: the file chooser (through the desktop portal when
// one runs) and message boxes, both modal to the main window.
#pragma once

#include <gtk/gtk.h>

#include "shell/plugins/providers.hpp"

namespace korvanest::shell::gtk {

class GtkDialogs final : public plugins::DialogProvider {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

  void open(const plugins::OpenDialogOptions& options,
            std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(const plugins::SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void message(const plugins::MessageDialogOptions& options, std::function<void(bool)> done) override;

 private:
  GtkWindow* parent_;
};

class GtkClipboardText final : public plugins::ClipboardProvider {
 public:
  void read_text(std::function<void(std::optional<std::string>)> done) override;
  void write_text(const std::string& text) override;
};

}  // namespace korvanest::shell::gtk
