// A loopback TDS 7.4 peer that stands in for SQL Server in tests: it answers
// PRELOGIN (with TLS when given a certificate), LOGIN7, SQL batches, RPC calls (sp_executesql) and
// attention requests, and records everything it receives.
//
// What it answers is decided by a handler given the decoded request; a few
// statements every client sends (SELECT 1, SELECT @@SPID, SET …, USE …) are
// answered by the peer itself when the handler gives nothing. Result sets are
// written from cells given as text and encoded per column type, so tests state
// values the way a person reads them ("12.5000", "2024-01-02 03:04:05.1234567").
//
// Threads: one acceptor thread and one thread per client connection. The
// handler runs on the connection's thread; recorded requests are guarded by a
// mutex and may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvanest::testing::tds {

enum class ColType {
  TinyInt, SmallInt, Int, BigInt,  // INTN (INT1…INT8 when not nullable)
  Bit,                             // BITN (BIT)
  Real, Float,                     // FLTN (FLT4, FLT8)
  SmallMoney, Money,               // MONEYN (MONEY4, MONEY)
  Decimal, Numeric,                // DECIMALN / NUMERICN (precision, scale)
  Guid,
  Date, Time, Datetime2, DatetimeOffset,  // scale = fractional digits
  Datetime, SmallDatetime,                // DATETIMN (DATETIME, DATETIM4)
  NVarchar, NVarcharMax, NChar,           // UTF-16; nchar padded to its length
  Varchar, VarcharMax, Char,              // in the column's code page; char padded
  VarBinary, VarBinaryMax, Binary,        // cells as hex text; binary padded with zeros
  Text, NText, Image,                     // the old LOB types (text pointer and timestamp)
  Xml,
  Variant,  // sql_variant: an integer cell as int, any other as nvarchar
  Udt,      // a CLR type (udt_name, e.g. hierarchyid); cells as hex text
  Raw,  // type info and values as wire bytes (echoing parameters)
};

struct Column {
  std::string name;
  ColType type = ColType::Int;
  int precision = 18;
  int scale = 0;
  std::uint16_t length = 0;      // character/byte length of (n)varchar/varbinary; 0 picks a default
  std::string raw_type_info;     // ColType::Raw only
  // A NOT NULL column of a fixed-size type goes in its fixed form (INT4,
  // BIT, FLT8, MONEY, DATETIME, …) as the server sends it.
  bool nullable = true;
  // The code page of varchar, char and text (its collation on the wire):
  // 1252 (SQL_Latin1_General_CP1), 1250, 1251, 1253, 1254, 1255, 1256, 1257,
  // 874, 932, 936, 949, 950 (Windows collations) or 65001 (a UTF-8 collation).
  std::uint16_t code_page = 1252;
  std::string udt_name = "hierarchyid";  // ColType::Udt only
};

// A cell as text (see ColType for the forms); none is NULL. For ColType::Raw
// the text is the value's wire bytes, length prefix included.
using Cell = std::optional<std::string>;

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  // Rows made on the fly (large results): called with the row index until it
  // has made `generated_rows` rows.
  std::uint64_t generated_rows = 0;
  std::function<void(std::uint64_t, std::vector<Cell>&)> generate;
};

struct ServerError {
  std::int32_t number = 0;
  std::uint8_t state = 1;
  std::uint8_t severity = 16;
  std::string message;
};

// What the peer answers to one request, in order: the result sets, then the
// row counts of statements without results, then the error (if any).
struct Reply {
  std::vector<ResultSet> sets;
  std::vector<std::uint64_t> counts;
  std::optional<ServerError> error;
  // Waits this long before answering (a statement that runs long); an
  // attention request ends the wait and the reply.
  std::chrono::milliseconds delay{0};
  // A reply that ends the connection (a server that goes away).
  bool drop_connection = false;
  // Bytes sent as they are in place of the reply (packet headers included:
  // see reply_packet), for a server that lies; the connection is then closed
  // when `drop_connection` is set, else kept.
  std::optional<std::string> raw;
};

// One reply packet around `payload`: the last of its message unless `more`;
// its header's length is the true one unless `length` is given.
std::string reply_packet(const std::string& payload, bool more = false,
                         std::optional<std::uint16_t> length = std::nullopt);

struct RpcParam {
  std::string name;
  std::uint8_t type = 0;       // TDS type byte
  std::string type_info;       // the TYPE_INFO bytes (type byte included)
  std::string value;           // the value's wire bytes (length prefix or PLP chunks included)
  bool is_null = false;
  std::string data;            // the value's payload without prefixes
  std::string text;            // UTF-8 of character payloads (nvarchar, varchar)
};

struct Request {
  enum class Kind { Batch, Rpc, Attention, Login } kind = Kind::Batch;
  std::uint16_t spid = 0;
  std::string sql;                // batch text; RPC: @stmt
  std::string proc;               // RPC procedure name ("sp_executesql" for id 10)
  std::vector<RpcParam> params;   // RPC: every parameter, @stmt and @params included
  std::string declarations;       // RPC sp_executesql: @params text
  std::string user;               // Login
  std::string database;           // Login
  std::uint8_t client_encryption = 0;  // Login: the PRELOGIN ENCRYPTION byte the client sent
  std::uint8_t server_encryption = 2;  // Login: the byte the peer answered (2: not supported)
  bool login_encrypted = false;        // Login: LOGIN7 came over TLS
  bool session_encrypted = false;      // Login and later: the whole session runs over TLS
};

using Handler = std::function<std::optional<Reply>(const Request&)>;

// TLS as TDS 7.4 does it: the handshake travels inside PRELOGIN packets;
// then either the whole session runs over TLS (the client asked for
// encryption, or the peer requires it) or only the LOGIN7 packet does (the
// client said "off", the peer does not insist).
struct TlsOptions {
  std::string cert_file;  // PEM; empty: the peer answers "encryption not supported"
  std::string key_file;
  bool require = false;   // answer ENCRYPT_REQ: a client that said "off" is encrypted whole
};

struct Options {
  std::string user = "sa";
  std::string password = "Stand-in#1";
  std::string server_name = "standin";
  Handler handler;
  TlsOptions tls;
  // Called with every request as it is recorded (on the connection's thread).
  std::function<void(const Request&)> on_record;
};

// Test certificates written into `folder` (tds_tls.cpp): a CA, a server
// certificate it signed for localhost and 127.0.0.1, one it signed for
// another host name only, and an unrelated CA.
struct TestPki {
  std::string ca, server_cert, server_key, other_host_cert, other_host_key, other_ca;
};
TestPki write_test_pki(const std::string& folder);

class Standin {
 public:
  explicit Standin(Options options);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free one) and starts serving.
  void start(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }

  std::vector<Request> received() const;
  void clear_received();
  // Every SQL text received (batches and @stmt of RPC calls), in order.
  std::vector<std::string> statements() const;
  std::size_t attentions() const;
  std::size_t open_connections() const { return open_.load(); }

 private:
  struct Conn;
  void accept_loop();
  void serve(int fd);
  void record(Request r);

  Options options_;
  void* tls_ = nullptr;  // SSL_CTX when a certificate was given
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint16_t> next_spid_{51};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::vector<Request> received_;
};

// Writing cells (tds_cells.cpp): TYPE_INFO of a column and one encoded value.
std::string encode_type_info(const Column& column);
std::string encode_cell(const Column& column, const Cell& cell);
std::string utf8_to_utf16le(const std::string& text);
std::string utf16le_to_utf8(const std::string& bytes);

// The statements the demonstration program answers (also used by tests):
// SELECT * FROM types (one row of every common type), SELECT * FROM more_types, SELECT * FROM
// bench_rows (`bench_rows` generated rows of eight mixed types), SELECT * FROM
// missing (error 208), WAITFOR DELAY '00:00:30' (a long statement), and
// SELECT @P1 AS v through sp_executesql (echoes the parameter).
Reply demo_types_reply();
// SELECT * FROM more_types: the rest of the types (NOT NULL fixed forms,
// char/nchar/binary, text/ntext/image, the (max) types, xml, sql_variant, a
// CLR type) in two rows.
Reply demo_more_types_reply();
// SELECT * FROM collated: one varchar column per code page of a Windows
// collation (named c<code page>) holding that code page's text; SELECT * FROM
// collated_utf8: the same for a UTF-8 collation (c65001).
inline constexpr std::pair<std::uint16_t, const char*> kCollatedTexts[] = {
    {1252, "café € ‰ ÿ"}, {1250, "Zażółć gęślą jaźń"}, {1251, "Съешь же ещё"}, {1253, "Καλημέρα"},
    {1254, "Işık ğüş"},   {1257, "Ąžuolas ėūį"},       {932, "日本語テキスト"},  {936, "中文简体"},
};
inline constexpr std::pair<std::uint16_t, const char*> kUtf8CollatedText{65001, "UTF-8: Zoë ☃ 𝄞"};
Reply demo_collated_reply(bool utf8);
// SELECT latin, n FROM legacy (paged or not): a varchar column in code page
// 1252 whose first value holds the byte 0x81, which that code page leaves
// undefined ("a\x80\x81\xE9z"), and a second row "ok".
Reply demo_legacy_reply();

// Backup statements (tds_backup.cpp): RESTORE HEADERONLY (DatabaseName of
// its one row; none: no row), RESTORE FILELISTONLY (a row per file: logical
// name, physical name, type, ...), SERVERPROPERTY('InstanceDefaultDataPath')
// (NULL when none), the user databases of sys.databases, and BACKUP, RESTORE
// DATABASE, ALTER DATABASE and IF DB_ID(...) statements answered with no rows
// (BACKUP first tells `on_backup` its disk path). A statement that starts
// with a prefix of `failures` gets that error instead.
struct BackupFile {
  Cell logical;
  Cell type;
};
struct BackupScript {
  Cell header_database;
  std::vector<BackupFile> files;
  Cell data_path;
  std::vector<std::string> databases;
  std::vector<std::pair<std::string, ServerError>> failures;
  std::function<void(const std::string&)> on_backup;
};
std::optional<Reply> backup_reply(const BackupScript& script, const Request& request);
// A backup of Shop with two data files and a log, data folder
// /var/opt/mssql/data, databases "Shop Archive" and shop, and RESTORE
// DATABASE [broken] refused with error 3101.
BackupScript demo_backup_script();
std::optional<Reply> demo_handler(const Request& request, std::uint64_t bench_rows);

}  // namespace korvanest::testing::tds
