// The tests' side of the fake model server: its address, its request log and
// its scripted replies, reached with the same HTTP client the program uses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ai_test_support.hpp"
#include "providers/ai/http/http_client.hpp"

namespace korvanest::testing {

namespace http = providers::ai::http;

inline std::string fake_url() {
  const char* file = std::getenv("KORVANEST_AI_FAKE_PORT_FILE");
  if (!file) throw std::runtime_error("KORVANEST_AI_FAKE_PORT_FILE is not set (run through ctest)");
  std::ifstream in(file);
  std::string port;
  in >> port;
  if (port.empty()) throw std::runtime_error("the fake model server is not running");
  return "http://127.0.0.1:" + port;
}

inline json fake_call(http::Method method, const std::string& path, const json& body = nullptr) {
  http::HttpClient client;
  auto request = client.request(method, fake_url() + path);
  if (!body.is_null()) request.json_body(body);
  auto task = [](http::HttpClient c, http::HttpRequest r) -> Task<json> {
    auto response = co_await c.send(std::move(r));
    co_return co_await response.read_json();
  };
  return run_task(task(client, std::move(request)));
}

inline void fake_reset() { fake_call(http::Method::Post, "/_reset", json::object()); }
inline json fake_log() { return fake_call(http::Method::Get, "/_log"); }
inline json fake_events() { return fake_call(http::Method::Get, "/_events"); }
// A reply the fake gives to requests that name `name` as their model.
inline void fake_script(const std::string& name, const json& chunks, const std::string& end = "close",
                        int status = 200) {
  fake_call(http::Method::Post, "/_script",
            json{{"name", name}, {"status", status}, {"chunks", chunks}, {"end", end}, {"delay_ms", 30}});
}

// The header of a logged request (case-insensitive), or null.
inline json logged_header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return h[1];
    }
  }
  return nullptr;
}

// Polls the fake until `pred(events)` holds or the deadline passes.
template <class Pred>
bool wait_for_fake_event(Pred pred, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  do {
    if (pred(fake_events())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace korvanest::testing
