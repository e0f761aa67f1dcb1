// A stand-in MongoDB server for tests: speaks the wire protocol (the legacy
// OP_QUERY handshake and OP_MSG with document sequences) on 127.0.0.1 and keeps
// its databases in memory. It answers the commands the provider sends, records
// every command it receives, and can be told to misbehave in set ways.
//
// It is not a database: filters know equality and the common comparison
// operators on top-level and dotted fields, sorts compare numbers and texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <bson/bson.h>

namespace korvanest::tests::mongo_peer {

// An owned bson_t (copyable).
class Doc {
 public:
  Doc() : d_(bson_new()) {}
  explicit Doc(bson_t* owned) : d_(owned) {}
  Doc(const bson_t* borrowed, bool copy) : d_(copy ? bson_copy(borrowed) : nullptr) {}
  Doc(const Doc& o) : d_(bson_copy(o.d_)) {}
  Doc(Doc&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Doc& operator=(Doc o) noexcept {
    std::swap(d_, o.d_);
    return *this;
  }
  ~Doc() {
    if (d_) bson_destroy(d_);
  }
  static Doc from_json(const std::string& json);
  const bson_t* get() const { return d_; }
  bson_t* get() { return d_; }
  std::string json() const;  // canonical extended JSON

 private:
  bson_t* d_;
};

// Wire framing, for tests that write replies of their own.
inline constexpr std::int32_t kOpReply = 1;
inline constexpr std::int32_t kOpMsg = 2013;
// A message: the 16-byte header (its length as given, else the true one), then the payload.
std::vector<std::uint8_t> frame_message(std::int32_t response_to, std::int32_t opcode,
                                        const std::vector<std::uint8_t>& payload,
                                        std::optional<std::int32_t> length = std::nullopt);
// OP_MSG's payload of one body section; OP_REPLY's payload of one document.
std::vector<std::uint8_t> op_msg_payload(const Doc& body);
std::vector<std::uint8_t> op_reply_payload(const Doc& document);

struct PeerOptions {
  std::optional<std::string> set_name;  // a one-member replica set (transactions) when set
  int max_wire_version = 13;
  // As servers from 4.4 on: hello carries a topologyVersion, and a hello
  // that allows exhaust is answered as a stream (replies flagged moreToCome,
  // one every 200 ms, each answering the one before) until the connection ends.
  bool streaming_hello = false;
};

// How replies are shaped, for the provider's tolerance of server variants.
struct ReplyVariants {
  bool ok_as_int32 = false;          // "ok": 1 as Int32 instead of Double
  enum class Sizes { Double, Int32, Int64 } sizes = Sizes::Int64;  // dbStats/collStats sizes and counts
};

class MongoPeer {
 public:
  explicit MongoPeer(PeerOptions options = {});
  ~MongoPeer();
  MongoPeer(const MongoPeer&) = delete;
  MongoPeer& operator=(const MongoPeer&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and serves in threads of its own.
  void start(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }
  std::string uri() const;  // mongodb://127.0.0.1:<port>

  // Every command received, in order, without the envelope keys ($db, lsid,
  // txnNumber, autocommit, startTransaction, $clusterTime, $readPreference);
  // kind-1 sequences appear as arrays in the body.
  std::vector<Doc> commands() const;
  std::vector<std::string> command_names() const;
  // The database each recorded command was sent to ("$db").
  std::vector<std::string> command_databases() const;
  void clear_commands();

  // Data set-up and inspection.
  void insert(const std::string& db, const std::string& coll, const std::vector<Doc>& docs);
  std::vector<Doc> documents(const std::string& db, const std::string& coll) const;
  void create_view(const std::string& db, const std::string& name, const std::string& on);

  // Controls.
  void set_variants(ReplyVariants v);
  // The next command with this name fails once with ok 0.0 (no errmsg when empty).
  void refuse_once(const std::string& command, const std::string& errmsg = {});
  // The next getMore closes its connection instead of answering.
  void drop_on_next_get_more();
  // Bytes sent in place of the framed answer to a command (after it ran:
  // `answer` is what it would have answered), for replies that lie. Once,
  // or for every such command while `always`. No bytes and no close: the
  // peer stays silent (a server that never answers).
  struct RawAnswer {
    std::vector<std::uint8_t> bytes;
    bool close = false;  // close the connection after the bytes
  };
  using RawReply = std::function<RawAnswer(std::int32_t request_id, const Doc& answer)>;
  void answer_raw(const std::string& command, RawReply reply, bool always = false);
  void clear_raw_answers();
  // While set, a getMore answers an empty batch and keeps its cursor open
  // (a tailable cursor with nothing new, or a server that stalls).
  void set_endless_get_more(bool endless);
  // While set (non-zero), a getMore waits this long and then answers at most
  // one document: a cursor that makes progress, slowly.
  void set_get_more_trickle(std::chrono::milliseconds delay);
  // The most replies one stream of hello has sent (PeerOptions::streaming_hello).
  std::size_t longest_hello_stream() const { return longest_hello_stream_.load(); }

  // Answers one command body (already merged with its sequences); public for tests.
  Doc handle(const Doc& body, const std::string& db, bool& close_connection);

  struct Impl;  // the state; defined in mongo_peer_state.hpp

 private:
  void accept_loop();
  void serve(int fd);
  RawReply take_raw_reply(const std::string& command);

  PeerOptions options_;
  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> longest_hello_stream_{0};
  std::thread acceptor_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> client_fds_;
};

}  // namespace korvanest::tests::mongo_peer
