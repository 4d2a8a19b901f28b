#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "linewriter.h"
#include "relaystate.h"

// Channels that must never be energised together: the two directions of a motor (a blind, a
// gate, a valve, a linear actuator), where both at once short its windings. Every command to
// the line passes here, whoever sent it. In a group, at most one channel is ever energised on
// the board: before a command energises one, the others are released, and it is written only
// once they have been off for the dead time, measured from when their release left the line.
// A command that would energise two of a group itself is refused and writes nothing.
//
// What the board does on its own (a timed relay ending, a replug) is not known here, so a
// channel counts as off only after a release this bridge wrote: one whose state is not known
// for sure is released again first, which costs one byte.
//
// Commands are written in the order they came; while one waits for a dead time, those after
// it wait behind it (at most maxQueued, beyond that refused as busy).
class Interlock : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultDeadTimeMs = 500;
    static constexpr int maxDeadTimeMs = 10000;
    static constexpr int maxQueued = 32;
    // A group: the channels' bits, bit 0 for CH1.
    using Groups = QList<std::uint8_t>;

    Interlock(LineWriter &line, Groups groups, int deadTimeMs, QObject *parent = nullptr);

    const Groups &groups() const { return m_groups; }
    int deadTimeMs() const { return m_deadTimeMs; }
    // Why a command may never be written ("interlock: CH1 and CH2 may not be energised
    // together"); empty when it may.
    QString refusal(const QByteArray &bytes) const;

    using Done = std::function<void(const LineWriter::Result &result)>;
    // Writes a command (one refusal() lets through) as soon as it is safe: at once where no
    // group is concerned and nothing waits. `done` comes when the command itself was written
    // or failed (a release before it that failed, the line's pace, the port, `expires`
    // passed while it waited), also at once.
    void submit(const QByteArray &bytes, Done done, std::optional<qint64> expiresUtcMs = {});
    // The commands still waiting that would energise only some of `channels` are not written
    // after all (a cover's run that a STOP or another run took over): they fail with `why`.
    void dropWaiting(std::uint8_t channels, const LineWriter::Result &why);
    // The port went away or opened again: nothing is known to be off any more, and the
    // commands waiting fail with `why`.
    void lineChanged(const LineWriter::Result &why);

private:
    struct Pending
    {
        QByteArray bytes;
        Done done;
        std::optional<qint64> expires;
    };
    void next();
    void finish(const LineWriter::Result &result);
    // A channel known to have been off since at most `at` (ms on m_clock).
    void wentOff(std::uint8_t channels, qint64 at);

    LineWriter &m_line;
    Groups m_groups;
    int m_deadTimeMs;
    QElapsedTimer m_clock;
    // When each channel's last release left the line; none: energised, or not known.
    std::array<std::optional<qint64>, RelayState::channels> m_offSince;
    std::deque<Pending> m_queue; // the first is the one being written
    QTimer m_wait; // the dead time of the first
};
