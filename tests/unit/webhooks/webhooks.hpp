#pragma once
// Shared bits of the webhook service tests.

#include <string>

#include "peers/service_peer.hpp"
#include "platform/http.hpp"

namespace brimlet::webhooktest {

using Peer = testpeers::ServicePeer;
using testpeers::Ready;
using testpeers::SendNow;

// A client for https://host whose connections are refused.
inline http::Client RefusedClient(const std::string& host) {
  return http::Client(http::Options{.connect_to = {host + ":443:127.0.0.1:" + std::to_string(testpeers::ClosedPort())}})
      .WithoutProxy();
}

// The error of Initialize for rawURL, on a service that never reaches the network.
template <class S>
std::string InitError(const std::string& rawURL) {
  Error err;
  Ready<S>(rawURL, RefusedClient("unused.invalid"), &err);
  return err.text();
}

// The error of one send whose connection the server closes without a reply. The peer is
// fresh, so the client has no reused connection to retry on.
template <class S>
std::string DroppedSendError(const std::string& rawURL, const std::string& host) {
  Peer peer(true, {host});
  Error err;
  auto s = Ready<S>(rawURL, peer.ClientFor(host), &err);
  if (err) return "Initialize: " + err.text();
  peer.PushDrop();
  return SendNow(*s, "x").text();
}

}  // namespace brimlet::webhooktest
