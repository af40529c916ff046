#pragma once
// The test server's DNS endpoint (paths ending in "/dns"): after the
// handshake each encrypted DnsQuery gets an encrypted DnsResponse from a name
// table given at start; names not in it get `success` false. Faults are
// switched while it runs.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/transport/websocket.hpp"
#include "core/crypto/ratchet_responder.hpp"

namespace kavlo::test_server {

struct DnsName {
  std::vector<std::string> ipv4;  // dotted quads, in answer order
  uint32_t ttl = 300;
};

// DnsControl: faults and what was asked; shared by the test and every DNS connection.
struct DnsControl {
  std::atomic<bool> withhold{false};         // read queries but answer none
  std::atomic<bool> refuse_upgrades{false};  // answer the upgrade with 503 and close
  std::atomic<int> close_after_queries{-1};  // drop TCP after this many queries on a connection
  std::atomic<bool> hold_next_answer{false}; // the next answer goes out late: just before the one after it

  struct Query {
    uint64_t query_id = 0;
    std::string domain;
    uint16_t query_type = 0;
  };
  void record(Query q) {
    std::lock_guard g(mu);
    queries.push_back(std::move(q));
  }
  std::vector<Query> seen() const {
    std::lock_guard g(mu);
    return queries;
  }

 private:
  mutable std::mutex mu;
  std::vector<Query> queries;
};

struct DnsOptions {
  bool enabled = false;
  std::map<std::string, DnsName> names;  // compared exactly as the client sent the name
  std::shared_ptr<DnsControl> control = std::make_shared<DnsControl>();
};

// serve_dns_session answers the client's queries until the connection ends.
boost::asio::awaitable<void> serve_dns_session(transport::WsStream& ws, crypto::RatchetResponder session,
                                               const DnsOptions& options);

}  // namespace kavlo::test_server
