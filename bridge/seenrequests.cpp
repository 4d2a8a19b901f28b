#include "seenrequests.h"

bool SeenRequests::firstTime(const BridgeRequest::Route &route)
{
    if (route.topic.isEmpty() || (route.transaction.isEmpty() && route.correlationData.isEmpty()))
        return true;
    // The kind of the name first: a transaction never equals correlation data by accident.
    QByteArray key = route.topic.toUtf8() + '\0';
    key += route.transaction.isEmpty() ? 'c' + route.correlationData
                                       : 't' + route.transaction.toUtf8();
    if (m_seen.contains(key))
        return false;
    if (m_order.size() >= std::size_t(capacity)) {
        m_seen.remove(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(key);
    m_seen.insert(key);
    return true;
}
