/*
 * Holds each channel's PRESS length, starting at 1 s, and emits known() when a value should be
 * published: on set(), or when the one-second timer after subscribing finds a channel still
 * unknown. readBack() marks a channel known without emitting known().
 */
#include "pulselengths.h"

#include "delaynumber.h"

PulseLengths::PulseLengths(bool verbose, QObject *parent)
    : QObject(parent)
    , m_verbose(verbose)
{
    m_seconds.fill(1);
    m_defaults.setSingleShot(true);
    m_defaults.setInterval(1000);
    connect(&m_defaults, &QTimer::timeout, this, [this] {
        // No retained length came back from the broker: the default, until somebody sets one.
        for (int ch = 0; ch < RelayState::channels; ++ch) {
            if (!m_known[ch]) {
                m_known[ch] = true;
                emit known(ch);
            }
        }
    });
}

void PulseLengths::set(int channel, int seconds)
{
    m_seconds[channel] = seconds;
    m_known[channel] = true;
    emit known(channel);
}

void PulseLengths::readBack(int channel, const QByteArray &payload)
{
    const DelayNumber delay = parseDelayNumber(QString::fromUtf8(payload));
    // Once a length is known, from set() or an earlier read-back, a later retained copy is
    // ignored, so a live setting is not replaced by an older one.
    if (m_known[channel] || !delay.isDelay())
        return;
    m_seconds[channel] = delay.value;
    m_known[channel] = true;
    if (m_verbose)
        emit logLine(QStringLiteral("ch%1 pulse length %2 s, kept by the broker")
                         .arg(channel + 1)
                         .arg(delay.value));
}
