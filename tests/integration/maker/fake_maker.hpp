// The tests' side of the stand-in maker service: its address, scripted
// replies and the requests it received.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "providers/ai/http/http_client.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing {

namespace http = providers::ai::http;

// Blocks the calling thread until the task ends and rethrows what the task threw. A call from a
// thread of the runtime would keep that thread from working meanwhile.
template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

inline std::string fake_dir() {
  const char* dir = std::getenv("KORVANEST_MAKER_FAKE_DIR");
  if (!dir) throw std::runtime_error("KORVANEST_MAKER_FAKE_DIR is not set (run through ctest)");
  return dir;
}

// A file that cannot be opened gives an empty text and no error; fake_url relies on this to notice
// a missing port file.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's text goes into the URL as it stands, so it must hold the bare port number.
inline std::string fake_url() {
  std::string port = read_file(fake_dir() + "/port");
  if (port.empty()) throw std::runtime_error("the fake maker service is not running");
  return "http://127.0.0.1:" + port;
}

// A null body sends the request without one. The lambda captures nothing and takes client and
// request by value, so both live in the coroutine's own frame while it is suspended.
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
// The reply of `path`: {"status", "body", "headers", "hang", "redirects", ...}.
inline void fake_script(const std::string& path, json script) {
  // Set last, so it replaces a "path" the script might already hold.
  script["path"] = path;
  fake_call(http::Method::Post, "/_script", script);
}

// The header names a logged request carried, lower-cased.
inline std::vector<std::string> logged_header_names(const json& request) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(n);
  }
  return out;
}

// Pass the name in lower case, since just the logged side is lowered. The first match wins, and a
// missing header gives null, which equals no text.
inline json logged_header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == name) return h[1];
  }
  return nullptr;
}

}  // namespace korvanest::testing
