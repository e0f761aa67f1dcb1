// Built-in settings of the application context handed to the shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "support/maker_service.hpp"

namespace korvanest::shell {

// Policy of every served page. The page loads only from its own origin and
// talks only to the shell's invoke channel; the asset server adds the packed
// scripts' digests to "script-src" (see serve_asset). Images may also be
// data: and blob: addresses the page made itself (a diagram drawn into a
// picture for export); nothing is loaded from elsewhere. Workers (the diagram's
// layouts) start only from the page's own packed files, never from a blob: or
// data: script the page could make up.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; worker-src 'self'; script-src 'self' 'unsafe-inline'";

// ---- The application context: built once per run, kept by the shell ----

// Where the updater asks for an update, below the maker's API base address;
// the placeholders are filled per check.
inline constexpr std::string_view kUpdaterEndpointPath = "/v1/updates/{{target}}/{{arch}}/{{current_version}}";
// The Base64 text of the minisign public key that signs update packages. Empty
// until the release key exists; the updater refuses to work without one.
inline constexpr std::string_view kUpdaterPubkey = "";

struct WindowConfig {
  std::string label = "main";
  std::string title = "korvanest";
  std::string page = "index.html";
  int width = 1200;
  int height = 800;
  bool resizable = true;
  bool decorations_hidden = true;  // the page draws its own title strip
  bool dark_at_start = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct ApplicationContext {
  std::string product_name = "korvanest";
  std::string version = "0.10.0";
  std::string identifier = "com.korvanest.desktop";
  WindowConfig window;
  std::string content_security_policy{kContentSecurityPolicy};
  UpdaterConfig updater;
  const EmbeddedAssetSet* assets = nullptr;
};

// The context of this program over its packed front end. Reads nothing.
inline ApplicationContext generated_context(const EmbeddedAssetSet& assets) {
  ApplicationContext context;
  context.updater.endpoints = {maker_api_base_url() + std::string(kUpdaterEndpointPath)};
  context.updater.pubkey = std::string(kUpdaterPubkey);
  context.assets = &assets;
  return context;
}

}  // namespace korvanest::shell
