// A container for the engines that need one, kept in a folder: each
// container's file system lies under root/<name>, `cp` copies between
// "name:path" and this machine, `exec` runs rm, chmod and mkdir on the
// container's files. Every call is logged in order.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "providers/backup_restore/clients/container_access.hpp"

namespace korvanest::testing {

namespace fs = std::filesystem;

class ContainerFake : public providers::backup_restore::ContainerAccess {
 public:
  explicit ContainerFake(std::string root) : root_(std::move(root)) {}

  // What find_container_by_port answers when it gets that far (the
  // explicit-name rule is applied as the engines expect it).
  std::optional<std::string> listed;
  // When set, every cp fails with this Docker error text.
  std::optional<std::string> cp_error;

  std::string host_path(const std::string& container, const std::string& path) const {
    return root_ + "/" + container + path;
  }

  std::optional<std::string> find_container_by_port(const std::optional<std::string>& explicit_name,
                                                    bool prefer_explicit, bool auto_detect, const std::string& host,
                                                    std::uint16_t port) override {
    log("find " + host + ":" + std::to_string(port));
    if (prefer_explicit && explicit_name && explicit_name->find_first_not_of(" \t") != std::string::npos) {
      return explicit_name;
    }
    if (!auto_detect || !providers::backup_restore::is_this_machine(host)) return std::nullopt;
    return listed;
  }

  void exec(const std::string& container, const std::vector<std::string>& command) override {
    std::string line = "exec " + container;
    for (const auto& c : command) line += " " + c;
    log(line);
    std::error_code ec;
    if (command.size() == 3 && command[0] == "rm") fs::remove_all(host_path(container, command[2]), ec);
    if (command.size() == 3 && command[0] == "chmod") {
      ::chmod(host_path(container, command[2]).c_str(), static_cast<mode_t>(std::stoul(command[1], nullptr, 8)));
    }
  }

  void cp(const std::string& source, const std::string& destination, ErrorCode code) override {
    log("cp " + source + " " + destination);
    if (cp_error) throw AppError(code, "`docker cp` failed: " + *cp_error);
    std::error_code ec;
    const std::string from = resolve(source);
    const std::string to = resolve(destination);
    if (!fs::exists(from)) throw AppError(code, "`docker cp` failed: Error: No such container:path: " + source);
    fs::create_directories(fs::path(to).parent_path(), ec);
    if (fs::is_directory(from)) {
      fs::copy(from, to, fs::copy_options::recursive, ec);
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) throw AppError(code, "`docker cp` failed: " + ec.message());
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& prefix) const {
    for (const auto& c : calls()) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string resolve(const std::string& path) const {
    const auto colon = path.find(':');
    if (colon == std::string::npos || path[0] == '/') return path;
    return host_path(path.substr(0, colon), path.substr(colon + 1));
  }
  void log(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }

  std::string root_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace korvanest::testing
