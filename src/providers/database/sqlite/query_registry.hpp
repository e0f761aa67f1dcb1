// The ids of the tracked and streamed statements that are running, each with
// the token that cancels its statement. One id registered twice (two
// statements under one id) shares one token: cancelling stops both.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "providers/database/sqlite/connection_worker.hpp"

namespace korvanest::providers::database::sqlite {

class QueryRegistry : public std::enable_shared_from_this<QueryRegistry> {
 public:
  // Keeps its id registered while it lives; empty when made without an id.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

    const std::shared_ptr<CancelToken>& token() const noexcept { return token_; }
    void release() noexcept;

   private:
    friend class QueryRegistry;
    std::weak_ptr<QueryRegistry> registry_;
    std::string id_;
    std::shared_ptr<CancelToken> token_;
  };

  Registration add(const std::string& id);
  // Cancels the statements registered under id; false when none is.
  bool cancel(const std::string& id);
  bool contains(const std::string& id) const;
  void clear();

 private:
  struct Entry {
    std::shared_ptr<CancelToken> token;
    int count = 0;
  };
  void remove(const std::string& id, const CancelToken* token) noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvanest::providers::database::sqlite
