// The guard sees the bytes as the network delivers them: in pieces of any
// size. What it lets through must not depend on where they were cut.
#include <gtest/gtest.h>

#include "ssh/pg_password_guard.hpp"

namespace ssh = korvanest::ssh;

namespace {

// Writes the highest byte first, as the PostgreSQL protocol sends its integers.
std::string be32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

// The length counts itself and the code, 4 bytes each, so an empty body gives 8.
std::string untyped(std::uint32_t code, const std::string& body = "") { return be32(8 + body.size()) + be32(code) + body; }
// The length leaves out the type byte: a body of 4 bytes gives a length of 8 in a message of 9
// bytes.
std::string typed(char type, const std::string& body) { return type + be32(4 + body.size()) + body; }
const std::string kSslRequest = untyped(80877103);
// The length of 10 is spelled out because the text contains zero bytes.
const std::string kStartup = untyped(196608, std::string("user\0app\0\0", 10));

// Collects what the guard let through over all pieces, and whether it refused.
struct Outcome {
  std::string passed;
  bool refused = false;
};

// Client bytes first, then the server's, each in pieces of `piece` bytes.
Outcome run(const std::string& client, const std::string& server, std::size_t piece) {
  ssh::PgPasswordGuard guard;
  Outcome out;
  // The client side is fed completely first, so the guard already knows of a TLS request when the
  // server's one-byte answer arrives.
  for (std::size_t i = 0; i < client.size(); i += piece) guard.observe_client(client.substr(i, piece));
  // Feeding stops at the first refusal, so nothing after it can add to the passed bytes.
  for (std::size_t i = 0; i < server.size() && !out.refused; i += piece) {
    auto verdict = guard.filter_server(server.substr(i, piece));
    out.passed += verdict.pass;
    out.refused = verdict.refuse;
  }
  return out;
}

}  // namespace

TEST(PgPasswordGuard, RefusesClearTextAndMd5WithoutTlsWhereverTheBytesAreCut) {
  const std::string sasl = typed('R', be32(10) + std::string("SCRAM-SHA-256\0\0", 15));
  const std::string ok_and_ready = typed('R', be32(0)) + typed('S', std::string("a\0b\0", 4)) + typed('Z', "I");
  struct Case {
    const char* name;
    std::string client, server;
    bool refused;
    std::string passed;  // empty: all of `server`
  };
  // The lone N and S are answers to an encryption request and carry no length. After N the session
  // goes on in clear text and is still inspected, while after S the rest passes unread.
  const Case cases[] = {
      {"clear text after a declined TLS request", kSslRequest + kStartup, "N" + typed('R', be32(3)), true, "N"},
      {"MD5 without asking for TLS", kStartup, typed('R', be32(5) + "salt"), true, ""},
      {"clear text after SASL was offered", kStartup, sasl + typed('R', be32(3)), true, sasl},
      {"SCRAM then ready", kStartup, sasl + ok_and_ready, false, ""},
      {"TLS accepted: the rest is not looked at", kSslRequest, "S" + typed('R', be32(3)), false, ""},
      {"GSS then TLS requests declined, then trust", untyped(80877104) + kSslRequest + kStartup,
       "NN" + ok_and_ready, false, ""},
  };
  for (const Case& c : cases) {
    // One byte at a time cuts at every position, three cut inside the five-byte message header,
    // and 1000 delivers each side whole.
    for (std::size_t piece : {1u, 3u, 1000u}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome out = run(c.client, c.server, piece);
      EXPECT_EQ(out.refused, c.refused);
      if (c.refused) {
        // What went before the request, then an ErrorResponse naming the refusal.
        ASSERT_GE(out.passed.size(), c.passed.size() + 1);
        EXPECT_EQ(out.passed.substr(0, c.passed.size()), c.passed);
        EXPECT_EQ(out.passed[c.passed.size()], 'E');
        EXPECT_NE(out.passed.find(ssh::kPgPasswordRefused), std::string::npos);
      } else {
        // An accepted stream must come out byte for byte, with nothing held back at the end.
        EXPECT_EQ(out.passed, c.server);
      }
    }
  }
}
