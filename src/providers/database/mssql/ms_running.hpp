// Statements that a cancel may reach, by query id. A cancel asks the session
// that runs the statement to stop (the session's own thread then sends the
// attention); a cancel that arrives before the statement was sent marks the
// id, and the statement is then never sent. Marking and the check before
// sending happen under one lock; every exit removes the id and its mark.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "providers/database/mssql/ms_connection.hpp"

namespace korvanest::providers::database::mssql {

class MsRunning {
 public:
  struct Entry {
    MsConnection* conn = nullptr;  // set while the statement runs; guarded by the registry's lock
    int spid = 0;
  };

  std::shared_ptr<Entry> enter(const std::string& id);
  // Attaches the session; true when the id was cancelled before (the entry
  // then stays unattached and the caller must not send the statement).
  bool start(const std::string& id, const std::shared_ptr<Entry>& entry, MsConnection& conn);
  void leave(const std::string& id, const std::shared_ptr<Entry>& entry);
  // True when a running statement was asked to stop or a waiting one marked;
  // false when nothing is known under the id.
  bool cancel(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::unordered_set<std::string> cancelled_;
};

}  // namespace korvanest::providers::database::mssql
