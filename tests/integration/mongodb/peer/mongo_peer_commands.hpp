// What the command handlers share: the context of one command, the reply
// builders and the look-ups of collections, and the handlers the dispatch
// table names. Internal to the peer; every handler runs under the state mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mongo_peer.hpp"
#include "mongo_peer_state.hpp"

namespace korvanest::tests::mongo_peer::detail {

struct Context {
  MongoPeer::Impl& impl;
  const PeerOptions& options;
  const bson_t* body;
  std::string db;
  Store& store;
  bool& close_connection;
};

Doc ok(const Context& c, Doc out = Doc());
Doc error(int code, const char* code_name, const std::string& message);
void append_size(const Context& c, bson_t* out, const char* key, std::int64_t value);
Collection* find_collection(Context& c, const std::string& db, const std::string& coll);
// The documents of a collection; a view reads its source.
std::vector<Doc> read_collection(Context& c, const std::string& coll);
std::string ns(const Context& c, const std::string& coll);
// A cursor reply: the first batch now, the rest kept for getMore.
Doc cursor_reply(Context& c, const std::string& space, std::vector<Doc> docs, std::int64_t batch, bool single,
                 const char* batch_key = "firstBatch");
std::vector<Doc> filtered(std::vector<Doc> docs, const bson_t* filter);
std::vector<Doc> skip_limit(std::vector<Doc> docs, std::int64_t skip, std::int64_t limit);
std::string first_key(const bson_t* d);
Doc id_index();  // the _id index every collection has

// Reads: mongo_peer_queries.cpp.
Doc find_command(Context& c);
Doc get_more(Context& c);
Doc kill_cursors(Context& c);
Doc aggregate(Context& c);
Doc count_command(Context& c);
Doc distinct_command(Context& c);
// Writes: mongo_peer_writes.cpp.
Doc insert_command(Context& c);
Doc update_command(Context& c);
Doc delete_command(Context& c);
Doc find_and_modify(Context& c);
// Databases, collections and indexes: mongo_peer_catalog.cpp.
Doc list_databases(Context& c);
Doc list_collections(Context& c);
Doc list_indexes(Context& c);
Doc db_stats(Context& c);
Doc coll_stats(Context& c);
Doc create(Context& c);
Doc drop(Context& c);
Doc drop_database(Context& c);
Doc create_indexes(Context& c);
Doc drop_indexes(Context& c);
Doc rename_collection(Context& c);
// Plans: mongo_peer_explain.cpp.
Doc explain(Context& c);

}  // namespace korvanest::tests::mongo_peer::detail
