#pragma once
// Shared bits of the webhook service tests.

#include "peers/service_peer.hpp"

namespace brimlet::webhooktest {

using Peer = testpeers::ServicePeer;
using testpeers::DroppedSendError;
using testpeers::ExpectTransportErrors;
using testpeers::InitError;
using testpeers::Ready;
using testpeers::RefusedClient;
using testpeers::SendNow;

}  // namespace brimlet::webhooktest
