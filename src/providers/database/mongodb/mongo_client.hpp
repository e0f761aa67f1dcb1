// libmongoc behind a small RAII layer: one client pool per connected provider
// (shared by its forks), leases of a client from it, and the one blocking path
// by which a command document is sent and its reply checked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <mongoc/mongoc.h>

#include "providers/database/mongodb/command/bson_document.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::mongodb {

class MongoPool {
 public:
  // Takes the parsed URI; throws CONN_001 when libmongoc refuses it.
  explicit MongoPool(mongoc_uri_t* uri);
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  // A client taken from the pool for one operation and given back after it.
  class Lease {
   public:
    explicit Lease(MongoPool& pool) : pool_(pool), client_(mongoc_client_pool_pop(pool.pool_)) {}
    ~Lease() { mongoc_client_pool_push(pool_.pool_, client_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    MongoPool& pool_;
    mongoc_client_t* client_;
  };

 private:
  mongoc_client_pool_t* pool_;
};

// CONN_011 for the network kinds of client error (I/O, server selection), else nothing.
std::optional<AppError> mongo_connection_lost_error(const bson_error_t& error);
// The client's error as ours: connection lost, or QUERY_001 "MongoDB command failed: ...".
AppError mongo_command_error(const bson_error_t& error);

// Sends `command` to `database` (in `session` when given) and returns the reply;
// a reply that reports a failure, or a client error, is thrown as AppError.
BsonDocument run_command_blocking(mongoc_client_t* client, const std::string& database, const BsonDocument& command,
                                  mongoc_client_session_t* session = nullptr);

// libmongoc's process-wide start, done once.
void ensure_mongoc_initialised();

}  // namespace korvanest::providers::database::mongodb
