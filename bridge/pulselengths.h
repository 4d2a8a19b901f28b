#pragma once

#include <QObject>
#include <QTimer>

#include <array>

#include "relaystate.h"

// Each channel's pulse length for PRESS: 1 s until somebody sets one. The broker keeps it
// (retained) and hands it back once at connect; a channel whose length did not come back
// within a second after the subscription has the default.
class PulseLengths : public QObject
{
    Q_OBJECT
public:
    // `verbose`: a log line for each length read back.
    explicit PulseLengths(bool verbose, QObject *parent = nullptr);

    int seconds(int channel) const { return m_seconds[channel]; }
    // Set or read back: published.
    bool isKnown(int channel) const { return m_known[channel]; }
    // Somebody set it.
    void set(int channel, int seconds);
    // The broker handed a retained length back: taken only while none is known, and only a
    // number of seconds 1..255.
    void readBack(int channel, const QByteArray &payload);
    // The subscription is answered: the retained lengths come right after.
    void subscribed() { m_defaults.start(); }

signals:
    // Publish this channel's length (retained).
    void known(int channel);
    void logLine(const QString &text);

private:
    bool m_verbose;
    std::array<int, RelayState::channels> m_seconds;
    std::array<bool, RelayState::channels> m_known = {};
    QTimer m_defaults; // after the retained lengths had their chance to arrive
};
