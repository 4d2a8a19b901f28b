#pragma once

#include <QByteArray>
#include <QSet>

#include <deque>

#include "bridgerequest.h"

// The answer routes of the requests a bridge took lately. A request that comes again with the
// answer topic and transaction (or correlation data) of an earlier one is a repeat, or somebody
// replaying a request it read: its answer would land in the first requester's corner as if it
// were that requester's own, so it is neither carried out nor answered.
class SeenRequests
{
public:
    // Routes remembered at most; the oldest is forgotten first. A requester's transaction is
    // random (see docs/bridges.md), so a replay needs one read off the broker, and the access list
    // lets only the bridges read requests.
    static constexpr int capacity = 4096;

    // True, and the route remembered, the first time it comes. A route with no topic, or with
    // neither transaction nor correlation data, cannot tell its answers apart: always true.
    bool firstTime(const BridgeRequest::Route &route);

private:
    std::deque<QByteArray> m_order; // oldest first
    QSet<QByteArray> m_seen;
};
