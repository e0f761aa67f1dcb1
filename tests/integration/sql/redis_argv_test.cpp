// The Redis cell update as an argument vector, sent to the real Redis: keys,
// fields and values with blanks, quotes and line breaks stay data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sql/nosql_builders.hpp"
#include "sql_servers.hpp"

namespace korvanest::testing::sql {
namespace {

namespace s = korvanest::sql;

// A minimal blocking RESP exchange: enough to read simple, bulk and integer replies.
class RedisSocket {
 public:
  RedisSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The host in the env file must be a numeric IPv4 address, since inet_pton resolves no names.
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(env_value("KORVANEST_TEST_REDIS_PORT"))));
    ::inet_pton(AF_INET, env_value("KORVANEST_TEST_REDIS_HOST").c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("Redis test server not reachable");
    }
    if (call({"AUTH", env_value("KORVANEST_TEST_REDIS_PASSWORD")}) != "+OK") throw std::runtime_error("AUTH failed");
  }
  ~RedisSocket() { ::close(fd_); }

  // The reply's first line, or the bulk string's content.
  std::string call(const std::vector<std::string>& argv) {
    // Replies other than bulk strings keep their type byte, so callers compare with "+OK" or ":1".
    // A "$5" header leads to reading 7 bytes and returning 5, and "$-1" comes back as "(nil)".
    const std::string wire = s::encode_resp_command(argv);
    if (::send(fd_, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) throw std::runtime_error("send");
    const std::string line = read_line();
    if (line.empty() || line[0] != '$') return line;
    const long length = std::stol(line.substr(1));
    if (length < 0) return "(nil)";
    // The two extra bytes are the closing CRLF; left unread, they would start the next reply.
    std::string body = read_exact(static_cast<std::size_t>(length) + 2);
    body.resize(static_cast<std::size_t>(length));
    return body;
  }

 private:
  // Reads byte by byte because nothing is buffered between calls: a byte taken past the line would
  // be lost to read_exact.
  std::string read_line() {
    std::string out;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n' && !out.empty() && out.back() == '\r') {
        out.pop_back();
        return out;
      }
      out.push_back(c);
    }
    throw std::runtime_error("connection closed");
  }
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      // recv may deliver only part of the body, so the loop continues from the bytes already
      // received.
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("connection closed");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_ = -1;
};

TEST(RedisArgvOnServer, CellUpdatesStayData) {
  RedisSocket redis;
  const std::string key = "korvanest:argv test\r\nDEL x";
  // Clears leftovers of an earlier run, because ":1" below counts a newly added field.
  redis.call({"DEL", key});
  // The field holds the start of a RESP PING command, which would run separately if the server
  // split on line breaks instead of byte lengths.
  const std::string field = "na me\r\n*1\r\n$4\r\nPING";
  EXPECT_EQ(redis.call(s::build_redis_cell_update(key, json(field), json("v \"q\"\r\nSET y 1"))), ":1");
  EXPECT_EQ(redis.call({"HGET", key, field}), "v \"q\"\r\nSET y 1");
  EXPECT_EQ(redis.call({"HLEN", key}), ":1");
  EXPECT_EQ(redis.call({"EXISTS", "y"}), ":0");

  const std::string plain = "korvanest:argv plain";
  // With a null field the update targets a plain string key, and the number 42 is stored as its
  // digits.
  EXPECT_EQ(redis.call(s::build_redis_cell_update(plain, json(nullptr), json(42))), "+OK");
  EXPECT_EQ(redis.call({"GET", plain}), "42");
  redis.call({"DEL", key});
  redis.call({"DEL", plain});
}

}  // namespace
}  // namespace korvanest::testing::sql
