#include "ms_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvanest::testing::ms {

AppError error_of(std::function<Task<void>()> task) {
  try {
    run(task());
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "the task succeeded";
  return AppError(ErrorCode::SYS_001, "no error");
}

Peer::Peer(tds::TlsOptions tls) {
  tds::Options options;
  options.tls = std::move(tls);
  options.handler = [this](const tds::Request& r) -> std::optional<tds::Reply> {
    tds::Handler extra;
    {
      std::lock_guard lock(mutex_);
      extra = handler_;
    }
    if (extra) {
      if (auto reply = extra(r)) return reply;
    }
    {
      std::lock_guard lock(mutex_);
      auto it = replies_.find(r.sql);
      if (it != replies_.end()) return it->second;
    }
    return tds::demo_handler(r, 1000);
  };
  standin_ = std::make_unique<tds::Standin>(options);
  standin_->start();
}

Peer::~Peer() { standin_->stop(); }

void Peer::answer(const std::string& sql, tds::Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[sql] = std::move(reply);
}

void Peer::handle(tds::Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string Peer::url(const std::string& query) const { return url_with("sa", "Stand-in%231", query); }

std::string Peer::url_with(const std::string& user, const std::string& password, const std::string& query) const {
  return "sqlserver://" + user + ":" + password + "@127.0.0.1:" + std::to_string(standin_->port()) +
         ";database=shop?" + query;
}

std::shared_ptr<MssqlProvider> connect(Peer& peer, domain::ProviderConfig config) {
  auto provider = std::make_shared<MssqlProvider>(config);
  run(provider->connect_with_config(peer.url(), config));
  return provider;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace korvanest::testing::ms
