// Path text operations and the user's standard folders, for the page.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Takes the variable only when it holds an absolute path. Unset, empty and relative values such as
// "cache" all give the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// There is no fallback here because the other defaults are built on this folder. base_directory
// calls it first, so without a usable HOME even "temp" fails.
std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') throw std::runtime_error("could not resolve the home folder");
  return home;
}

// A folder of ~/.config/user-dirs.dirs ("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"").
std::string user_dir(const std::string& key, const std::string& fallback_name) {
  const std::string home = home_dir();
  std::ifstream in(fs::path(env_or("XDG_CONFIG_HOME", home + "/.config")) / "user-dirs.dirs");
  const std::string prefix = "XDG_" + key + "_DIR=\"";
  // A file that is missing or unreadable ends this loop at once and leaves the fallback name.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // The 5 is the length of "$HOME": with home /home/u, "$HOME/Downloads" becomes
    // /home/u/Downloads. No other variable is expanded, and a value that is still not absolute is
    // passed over.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
  }
  return home + "/" + fallback_name;
}

std::string base_directory(const std::string& name, const AppIdentity& id) {
  const std::string home = home_dir();
  const std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
  const std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
  const std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  if (name == "home") return home;
  if (name == "data" || name == "localData") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  if (name == "temp") return fs::temp_directory_path().string();
  if (name == "appData" || name == "appLocalData") return data + "/" + id.identifier;
  if (name == "appConfig") return config + "/" + id.identifier;
  if (name == "appCache") return cache + "/" + id.identifier;
  if (name == "appLog") return data + "/" + id.identifier + "/logs";
  if (name == "download") return user_dir("DOWNLOAD", "Downloads");
  if (name == "document") return user_dir("DOCUMENTS", "Documents");
  if (name == "desktop") return user_dir("DESKTOP", "Desktop");
  if (name == "picture") return user_dir("PICTURES", "Pictures");
  if (name == "video") return user_dir("VIDEOS", "Videos");
  if (name == "audio") return user_dir("MUSIC", "Music");
  throw PluginArgError("unknown base directory: " + name);
}

// Works on the text alone, so ".." is folded without looking at links on disk: "/a/b/../c/"
// becomes "/a/c". The length test in the loop keeps "/" whole, and an empty path becomes ".".
std::string normal_text(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string text = n.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

std::vector<std::string> path_list(const PluginCall& call) {
  const json* v = call.find("paths");
  if (!v || !v->is_array()) call.fail_arg("paths", "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) call.fail_arg("paths", "expected an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) out /= part;  // an absolute part starts over
  return out;
}

class PathPlugin final : public Plugin {
 public:
  explicit PathPlugin(AppIdentity identity) : identity_(std::move(identity)) {}

  // Answers on the calling thread. Bad arguments and unresolvable paths leave as exceptions, which
  // PluginHost::handle turns into rejections.
  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    if (op == "resolve_directory") {
      fs::path dir = base_directory(call.string_arg("directory"), identity_);
      if (auto sub = call.optional_string("path")) dir /= *sub;
      call.resolve(normal_text(dir));
    } else if (op == "join") {
      call.resolve(normal_text(joined(path_list(call))));
    } else if (op == "resolve") {
      fs::path p = joined(path_list(call));
      // An empty list gives an empty path, which counts as relative, so resolve then answers the
      // current folder where join answers ".".
      if (p.is_relative()) p = fs::current_path() / p;
      call.resolve(normal_text(p));
    } else if (op == "normalize") {
      call.resolve(normal_text(call.string_arg("path")));
    } else if (op == "is_absolute") {
      call.resolve(fs::path(call.string_arg("path")).is_absolute());
    } else {
      // Names not matched above go on to name_part, whose false tells the host that the operation
      // is unknown.
      return name_part(call);
    }
    return true;
  }

 private:
  static bool name_part(PluginCall& call) {
    const auto& op = call.operation();
    if (op != "basename" && op != "dirname" && op != "extname") return false;
    const std::string text = call.string_arg("path");
    // Trailing slashes are dropped first, so "/a/b/" has the name "b" and the parent "/a". The
    // root test stops the loop at "/", which is its own parent.
    fs::path p(text);
    while (p.has_parent_path() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
    if (op == "dirname") {
      if (!p.has_parent_path() || p == p.root_path()) throw std::runtime_error("path has no parent: " + text);
      call.resolve(p.parent_path().string());
    } else if (op == "extname") {
      const std::string ext = p.extension().string();
      // A lone dot is one character long, so "a." is refused along with ".profile", whose leading
      // dot does not start an extension. "x.tar.gz" gives "gz".
      if (ext.size() < 2) throw std::runtime_error("path has no extension: " + text);
      call.resolve(ext.substr(1));
    } else {
      std::string name = p.filename().string();
      if (name.empty()) throw std::runtime_error("path has no file name: " + text);
      // The suffix is compared as given, dot included: "report.csv" with ".csv" gives "report",
      // but with "csv" it gives "report.". The strict size test keeps a name equal to the suffix
      // from becoming empty.
      if (auto ext = call.optional_string("ext"); ext && name.size() > ext->size() &&
                                                  name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
        name.resize(name.size() - ext->size());
      call.resolve(name);
    }
    return true;
  }

  AppIdentity identity_;
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin(AppIdentity identity) { return std::make_unique<PathPlugin>(std::move(identity)); }

}  // namespace korvanest::shell::plugins
