// What the provider's test files share: running a task to its end, catching
// its error, numbered documents, and the fixture that starts an in-process
// stand-in server and connects a provider to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "domain/provider_config.hpp"
#include "mongo_peer.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "runtime_quiesce.hpp"
#include "support/runtime.hpp"

namespace korvanest::tests::mongodb_provider {

namespace mongo = korvanest::providers::database::mongodb;
namespace peerns = korvanest::tests::mongo_peer;
using korvanest::AppError;
using korvanest::Runtime;
using korvanest::Task;
using korvanest::domain::json;

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

template <class F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError(korvanest::ErrorCode::SYS_001, "none");
}

inline std::vector<peerns::Doc> numbered(int count) {
  std::vector<peerns::Doc> docs;
  docs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    peerns::Doc d;
    BSON_APPEND_INT32(d.get(), "_id", i);
    BSON_APPEND_UTF8(d.get(), "status", i % 2 ? "open" : "done");
    BSON_APPEND_INT64(d.get(), "ts", i);
    docs.push_back(std::move(d));
  }
  return docs;
}

// {"a": {"a": ... {"x": 1} ...}} nested `depth` deep, written as bytes.
inline std::vector<std::uint8_t> nested_document(std::size_t depth) {
  const std::uint8_t innermost[] = {12, 0, 0, 0, 0x10, 'x', 0, 1, 0, 0, 0, 0};
  std::vector<std::uint8_t> out;
  std::uint32_t length = sizeof innermost + 8 * static_cast<std::uint32_t>(depth);
  for (std::size_t i = 0; i < depth; ++i, length -= 8) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(length >> (8 * b)));
    out.insert(out.end(), {0x03, 'a', 0});
  }
  out.insert(out.end(), std::begin(innermost), std::end(innermost));
  out.insert(out.end(), depth, 0);
  return out;
}

class MongoProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { peer_.start(); }
  void TearDown() override {
    provider_.reset();
    peer_.stop();
  }

  std::shared_ptr<mongo::MongodbProvider> connect(const std::string& path = "/shop",
                                                  korvanest::domain::ProviderConfig config = {}) {
    auto p = std::make_shared<mongo::MongodbProvider>(config);
    run(p->connect_with_config(peer_.uri() + path, config));
    peer_.clear_commands();
    provider_ = p;
    return p;
  }

  peerns::MongoPeer peer_;
  std::shared_ptr<mongo::MongodbProvider> provider_;
};

}  // namespace korvanest::tests::mongodb_provider
