// Self-update through the maker's update endpoint (see updater_core.hpp).
// The network and the install run on the runtime; the page gets its answer
// when they end, so the window never waits on them. Without a public key
// built in, nothing is installed.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "shell/plugins/plugin_host.hpp"
#include "shell/plugins/updater_core.hpp"

namespace korvanest::shell::plugins {
namespace {

constexpr const char* kNotAvailable = "Updates are not available in this build";

struct PendingUpdate final : Resource {
  explicit PendingUpdate(updater::UpdateOffer o) : offer(std::move(o)) {}
  updater::UpdateOffer offer;
};

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(updater::UpdaterSettings settings, std::shared_ptr<ResourceTable> resources)
      : settings_(std::move(settings)), resources_(std::move(resources)) {}

  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    if (op != "check" && op != "download" && op != "download_and_install" && op != "install") return false;
    // The check needs no key; installing without one is refused.
    if (settings_.endpoint.empty() || (op != "check" && settings_.pubkey.empty())) {
      call.reject(kNotAvailable);
      return true;
    }
    if (op == "check") {
      spawn(check(settings_, resources_, call.responder()));
    } else if (op == "download_and_install") {
      auto pending = resources_->get<PendingUpdate>(call.u64_arg("rid"));
      if (!pending) {
        call.reject("no pending update with this id");
        return true;
      }
      spawn(install(settings_, pending->offer, call.responder()));
    } else {
      // The page installs in one step; the two-step form is not offered.
      call.reject("use download_and_install");
    }
    return true;
  }

 private:
  static void spawn(Task<void> task) {
    asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::detached);
  }

  static Task<void> check(updater::UpdaterSettings settings, std::shared_ptr<ResourceTable> resources,
                          std::shared_ptr<Responder> responder) {
    std::string failure;
    try {
      auto offer = co_await updater::check(std::move(settings));
      if (!offer) {
        responder->resolve(nullptr);
        co_return;
      }
      json answer = json::object();
      answer["currentVersion"] = offer->current_version;
      answer["version"] = offer->version;
      answer["date"] = offer->date;
      answer["body"] = offer->body;
      answer["rawJson"] = offer->raw;
      answer["rid"] = resources->add(std::make_shared<PendingUpdate>(std::move(*offer)));
      responder->resolve(std::move(answer));
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    responder->reject(json(std::move(failure)));
  }

  static Task<void> install(updater::UpdaterSettings settings, updater::UpdateOffer offer,
                            std::shared_ptr<Responder> responder) {
    std::string failure;
    try {
      co_await updater::download_and_install(std::move(settings), std::move(offer));
      responder->resolve(nullptr);
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    responder->reject(json(std::move(failure)));
  }

  updater::UpdaterSettings settings_;
  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(updater::UpdaterSettings settings, std::shared_ptr<ResourceTable> resources) {
  return std::make_unique<UpdaterPlugin>(std::move(settings), std::move(resources));
}

}  // namespace korvanest::shell::plugins
