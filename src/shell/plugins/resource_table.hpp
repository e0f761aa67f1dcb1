// Handles that the page keeps between plug-in calls (open files, line
// readers), by number. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace korvanest::shell::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint64_t add(std::shared_ptr<Resource> resource);
  // Null when the id is unknown or of another kind.
  template <class T>
  std::shared_ptr<T> get(std::uint64_t id) {
    return std::dynamic_pointer_cast<T>(find(id));
  }
  // False when the id is unknown.
  bool close(std::uint64_t id);
  std::size_t size() const;

 private:
  std::shared_ptr<Resource> find(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Resource>> resources_;
  std::uint64_t next_ = 1;
};

}  // namespace korvanest::shell::plugins
