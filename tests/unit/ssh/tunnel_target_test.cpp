#include <gtest/gtest.h>

#include "ssh/tunnel_target.hpp"
#include "support/app_error.hpp"

namespace ssh = korvanest::ssh;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const korvanest::AppError& e) {
    EXPECT_EQ(e.code(), "SSH_001");
    return e.message();
  }
  return "<no error>";
}

ssh::TunnelTargetInput mongo(std::string url) { return {true, std::move(url), std::nullopt, std::nullopt}; }

}  // namespace

TEST(TunnelTarget, FirstMongoHostAndItsPort) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"mongodb://u:p@db1:27017,db2:27018/app?replicaSet=rs0", "db1", 27017},
      {"mongodb://h", "h", 27017},
      {"mongodb://[::1]:27018/x", "::1", 27018},
      {"mongodb://[::1]/x", "::1", 27017},
      {"mongodb://h:abc", "h:abc", 27017},
      {"mongodb://h:+27018", "h", 27018},
      {"mongodb://h:", "h:", 27017},
      {"mongodb://h:70000", "h:70000", 27017},
      {"mongodb://[::1", "[::1", 27017},
      {"mongodb:// spaced :1 ,b", "spaced ", 1},
  };
  for (const auto& c : cases) {
    const auto target = ssh::resolve_tunnel_target(mongo(c.url));
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.port, c.port) << c.url;
  }
}

TEST(TunnelTarget, RefusalsAndTheirMessages) {
  const std::pair<ssh::TunnelTargetInput, const char*> cases[] = {
      {mongo("mongodb+srv://cluster/x"),
       "SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port"},
      {mongo("postgres://h:1"), "not a mongodb:// connection string"},
      {{true, std::string(), std::string("h"), 27017}, "not a mongodb:// connection string"},
      {mongo("mongodb:///db"), "mongodb:// URI has no host"},
      {mongo("mongodb://user:pw@/db"), "mongodb:// URI has no host"},
      {{false, std::string("postgres://h:5432/db"), std::nullopt, std::nullopt},
       "SSH tunnel requires a database host:port (or a mongodb:// connection string)"},
      {{false, std::nullopt, std::string("h"), std::nullopt},
       "SSH tunnel requires a database host:port (or a mongodb:// connection string)"},
  };
  for (const auto& test_case : cases) {
    const auto& input = test_case.first;
    EXPECT_EQ(error_of([&] { ssh::resolve_tunnel_target(input); }), test_case.second);
  }
  // Host and port win for other engines, and an empty host is taken as is.
  const auto plain = ssh::resolve_tunnel_target({false, std::string("ignored"), std::string(""), 5432});
  EXPECT_EQ(plain.host, "");
  EXPECT_EQ(plain.port, 5432);
}

TEST(TunnelTarget, MongoRewritePointsAtTheTunnel) {
  const std::pair<const char*, const char*> cases[] = {
      {"mongodb://u:p@db1:27017,db2:27018/app?replicaSet=rs0&w=majority",
       "mongodb://u:p@127.0.0.1:4000/app?w=majority&directConnection=true"},
      {"mongodb://h", "mongodb://127.0.0.1:4000/?directConnection=true"},
      {"mongodb://h?directConnection=false&replicaSet=x&replicaSet=y", "mongodb://127.0.0.1:4000/?directConnection=true"},
      {"mongodb://h/?directConnection=a&directConnection=b",
       "mongodb://127.0.0.1:4000/?directConnection=true&directConnection=b"},
      {"mongodb://h/db?&a=1&&b=2&", "mongodb://127.0.0.1:4000/db?a=1&b=2&directConnection=true"},
      {"mongodb://a@b@h/db", "mongodb://a@b@127.0.0.1:4000/db?directConnection=true"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ssh::rewrite_mongodb_url_for_tunnel(in, "127.0.0.1", 4000), out) << in;
  EXPECT_EQ(error_of([] { ssh::rewrite_mongodb_url_for_tunnel("mongodb+srv://x", "127.0.0.1", 1); }),
            "SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port");
}
