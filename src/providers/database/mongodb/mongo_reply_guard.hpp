// Every reply a pooled client reads passes our checks before libmongoc sees
// a byte of it. libmongoc trusts what a server sends (an OP_REPLY answering
// an OP_MSG kills the program inside it), so each connection a client opens
// is wrapped in a stream of ours: it notes the header of every request
// written, reads each reply whole from the socket, checks it
// (mongo_wire.hpp) and only then hands it over. A reply that fails, a
// server that closes mid-reply and a reply that does not come in time fail
// the stream, and what happened is kept for the command's error.
//
// The pool's monitoring threads (the hello exchanges that find the servers)
// open their connections through the same guard.
//
// What libmongoc still trusts: the contents of compressed replies (only
// when the connection string asks for compressors; their header, inner
// opcode and size are checked), the checksum of a reply that carries one
// (not verified), and the meaning of well-formed replies.
#pragma once

#include <optional>
#include <string>

#include <mongoc/mongoc.h>

namespace korvanest::providers::database::mongodb {

// Makes every connection `client` opens from now on a guarded one. Cheap;
// called for each client taken from a pool.
void guard_client_streams(mongoc_client_t* client);

// The same for the connections of the pool's monitors, before the pool's
// first client is taken. `tls_client` is a client of the pool's URI that
// lends its TLS settings to those connections (it is never connected); it
// must outlive the pool.
void guard_pool_monitors(mongoc_client_pool_t* pool, mongoc_client_t* tls_client);

// What the guard saw go wrong on this thread since the last call of
// clear_reply_fault(): libmongoc reads a pooled client's replies on the
// thread that runs its command. The text is the whole error message
// ("Protocol error: …", "Connection lost: …").
void clear_reply_fault();
std::optional<std::string> take_reply_fault();

}  // namespace korvanest::providers::database::mongodb
