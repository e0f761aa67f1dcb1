#include "providers/database/mongodb/mongo_client.hpp"

#include <mutex>

#include "providers/database/mongodb/command/command_document.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mongodb {

void ensure_mongoc_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own log lines would go to stderr with what they echo.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

MongoPool::MongoPool(mongoc_uri_t* uri) : pool_(mongoc_client_pool_new(uri)) {
  if (!pool_) throw AppError(ErrorCode::CONN_001, "Failed to create MongoDB client: the options were refused");
  mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
}

MongoPool::~MongoPool() { mongoc_client_pool_destroy(pool_); }

std::optional<AppError> mongo_connection_lost_error(const bson_error_t& error) {
  if (error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION ||
      (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_NOT_READY)) {
    return AppError(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  }
  return std::nullopt;
}

AppError mongo_command_error(const bson_error_t& error) {
  if (auto lost = mongo_connection_lost_error(error)) return std::move(*lost);
  return AppError(ErrorCode::QUERY_001, "MongoDB command failed: " + redact_secrets(error.message));
}

BsonDocument run_command_blocking(mongoc_client_t* client, const std::string& database, const BsonDocument& command,
                                  mongoc_client_session_t* session) {
  BsonDocument opts;
  bson_error_t error{};
  if (session && !mongoc_client_session_append(session, opts.get(), &error)) throw mongo_command_error(error);
  bson_t reply_storage;
  const bool ok =
      mongoc_client_command_with_opts(client, database.c_str(), command.get(), nullptr, opts.get(), &reply_storage, &error);
  BsonDocument reply(bson_copy(&reply_storage));
  bson_destroy(&reply_storage);
  // A reply that the server sent speaks for itself; otherwise the client's error.
  if (const auto failure = mongo_reply_failure(reply)) {
    AppError error(ErrorCode::QUERY_001, redact_secrets(*failure));
    // An ordered insert stops at its first refused document, keeping those
    // before it: a caller without a transaction must count them.
    if (const auto progress = ordered_insert_progress(command, reply)) {
      error.add_context("rows_written", std::to_string(progress->written));
      error.add_context("refused_item", std::to_string(progress->refused));
    }
    throw error;
  }
  if (!ok) throw mongo_command_error(error);
  return reply;
}

}  // namespace korvanest::providers::database::mongodb
