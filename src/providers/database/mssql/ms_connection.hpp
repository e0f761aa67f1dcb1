// One SQL Server session over FreeTDS db-lib.
//
// db-lib blocks: every call below runs on the blocking pool, and a session is
// used by one thread at a time (the pool lends it to one task). db-lib's error
// and message handlers are process-wide; each session routes them to itself
// through its user data, so a failure carries the server's own number, state
// and text. A cancel raised from another thread is seen by the row loop and by
// db-lib's interrupt check (polled each second while the server is silent),
// which then send the attention on the session's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvanest::providers::database::mssql {

using SteadyTime = std::chrono::steady_clock::time_point;

class MsError : public std::runtime_error {
 public:
  // Io: the session is gone; its text says how (closed, timed out, a reply
  // that could not be read), as the error's whole message.
  enum class Kind { Io, Login, Server, Client, Cancelled, PoolTimeout, PoolClosed };
  MsError(Kind kind, std::string text, std::int32_t number = 0, int state = 0, int severity = 0)
      : std::runtime_error(text), kind_(kind), number_(number), state_(state), severity_(severity) {}
  Kind kind() const noexcept { return kind_; }
  std::int32_t number() const noexcept { return number_; }
  int state() const noexcept { return state_; }
  int severity() const noexcept { return severity_; }
  std::string text() const { return what(); }
  // A login that nothing answered at the network's level (refused,
  // unreachable, a name that did not resolve): trying again cannot help.
  bool nothing_listens() const noexcept { return nothing_listens_; }
  void mark_nothing_listens() noexcept { nothing_listens_ = true; }

 private:
  Kind kind_;
  std::int32_t number_;
  int state_;
  int severity_;
  bool nothing_listens_ = false;
};

// What a login needs: the section of our configuration file, the account and
// the database to start in.
struct MsLoginParams {
  std::string section;
  std::string user;
  std::string password;
  std::optional<std::string> database;
};

// A result column as the client reports it: the type the server sent
// (`server_type`, the TDS type byte) and the form db-lib hands the value in
// (`client_type`).
struct MsColumn {
  std::string name;
  int server_type = 0;
  int client_type = 0;
  int max_length = 0;
  int precision = 0;
  int scale = 0;
};

// One value to send as an sp_executesql parameter: the db-lib type and bytes,
// and its declaration ("int", "nvarchar(max)", ...).
struct MsParam {
  int type = 0;
  std::string declaration;
  std::vector<std::uint8_t> data;
  bool is_null = false;
  int maxlen = -1;
};

class MsConnection {
 public:
  ~MsConnection();
  MsConnection(const MsConnection&) = delete;
  MsConnection& operator=(const MsConnection&) = delete;

  // Logs in. Throws MsError (Login for a refusal with the server's number,
  // Io when the server cannot be reached).
  static std::unique_ptr<MsConnection> open(const MsLoginParams& params);

  // Sends a statement: a plain batch without parameters, else sp_executesql
  // with @stmt, @params and @P1… . Waits for the first answer; a server
  // error there throws MsError Server.
  void send(const std::string& sql, const std::vector<MsParam>& params);
  // Moves to the next result of the request: true while there is one (with
  // columns or a count), false at the end. Throws MsError.
  bool next_result();
  // Whether the current result has columns (a COLMETADATA came).
  bool has_columns() const { return !columns_.empty(); }
  const std::vector<MsColumn>& columns() const { return columns_; }
  // The affected-row count of the current result, if the server sent one.
  std::optional<std::uint64_t> count() const;
  // The next row of the current result; false after the last. Throws MsError
  // (Cancelled once a cancel was seen: the rest of the answer is discarded).
  bool next_row();
  // The current row's cell: none for NULL.
  std::optional<std::pair<const std::uint8_t*, std::size_t>> cell(int column) const;
  // Reads the rest of the answer and drops it.
  void drain();
  // Whether db-lib turned characters it could not convert from a column's
  // code page into '?' since the last call (or since the request was sent).
  bool take_characters_lost() noexcept {
    const bool lost = characters_lost_;
    characters_lost_ = false;
    return lost;
  }

  // From any thread: ask the running statement to stop. The session's own
  // thread sends the attention.
  void request_cancel() noexcept { cancel_.store(true); }
  bool cancel_requested() const noexcept { return cancel_.load(); }
  void clear_cancel() noexcept { cancel_.store(false); }

  int spid() const;
  bool check_alive() const;
  bool broken() const;
  bool busy() const noexcept { return busy_; }
  SteadyTime created_at() const noexcept { return created_; }
  SteadyTime idle_since() const noexcept { return idle_since_; }
  void touch() noexcept { idle_since_ = std::chrono::steady_clock::now(); }
  int socket_fd() const noexcept { return fd_; }

  // Routing targets of db-lib's process-wide handlers.
  void on_server_message(std::int32_t number, int state, int severity, const char* text);
  void on_client_error(int severity, int dberr, const char* text, const char* os_text);

 private:
  struct Private {};

 public:
  MsConnection(Private, void* dbproc);

 private:
  MsError take_error(const char* fallback);
  void read_columns();

  void* dbproc_ = nullptr;
  int fd_ = -1;
  std::vector<MsColumn> columns_;
  bool busy_ = false;  // a request's answer is not read to its end
  bool dead_ = false;
  bool characters_lost_ = false;
  std::atomic<bool> cancel_{false};
  std::optional<MsError> server_error_;
  std::optional<std::string> client_error_;
  int client_dberr_ = 0;  // db-lib's number of client_error_
  SteadyTime created_ = std::chrono::steady_clock::now();
  SteadyTime idle_since_ = created_;
};

// Makes db-lib ready once per process (handlers, our configuration file).
void ensure_dblib_ready();

}  // namespace korvanest::providers::database::mssql
