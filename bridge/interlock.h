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
// Commands that energise are written in the order they came; while one waits for a dead time,
// those after it wait behind it (at most maxQueued, beyond that refused as busy). A command
// that only releases never waits: it goes to the line at once, ahead of everything waiting,
// and a waiting command that would energise a channel it releases is taken over (it fails,
// unwritten), so that the last word on a channel stays the last word. A channel counts as off
// only once the system took its release; a release that was dropped leaves it not known off.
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

    using Done = LineWriter::Done;
    // Writes a command (one refusal() lets through) as soon as it is safe: at once where no
    // group is concerned and nothing waits, and a release always at once. `done` comes once,
    // when the system took the command's bytes or when it failed (a release before it that
    // failed, the line's pace, the port, `expires` passed while it waited, taken over), also
    // before submit() returns.
    void submit(const QByteArray &bytes, Done done, std::optional<qint64> expiresUtcMs = {});
    // The commands still waiting that would energise only some of `channels` are not written
    // after all (a cover's run that a STOP or another run took over): they fail with `why`.
    void dropWaiting(std::uint8_t channels, const LineWriter::Result &why);
    // The port went away or opened again: nothing is known to be off any more, and the
    // commands waiting fail with `why`.
    void lineChanged(const LineWriter::Result &why);

    // Commands waiting for their turn, the one on its way to the line among them.
    int waiting() const { return int(m_queue.size()) + (m_writing ? 1 : 0); }

private:
    struct Pending
    {
        QByteArray bytes;
        Done done;
        std::optional<qint64> expires;
        quint64 serial = 0; // which submit() it came from
    };
    using Energised = std::array<quint64, RelayState::channels>;
    void next();
    // The first waiting command ends with `result`.
    void finish(const LineWriter::Result &result);
    // Writes a release of `channels` now; `done` hears how it went.
    void release(const QByteArray &bytes, std::uint8_t channels, Done done);
    // `channels` were released by bytes the system just took: off from when they have left the
    // line, but for those energised since those bytes were handed to the line (`before`).
    void wentOff(std::uint8_t channels, int bytes, const Energised &before);
    // Drops the waiting commands `which` picks; they fail with `why`.
    void drop(const std::function<bool(const Pending &)> &which, const LineWriter::Result &why);

    LineWriter &m_line;
    Groups m_groups;
    int m_deadTimeMs;
    QElapsedTimer m_clock;
    // When each channel's last release left the line; none: energised, or not known.
    std::array<std::optional<qint64>, RelayState::channels> m_offSince;
    // Releases of each channel the system has not taken yet.
    std::array<int, RelayState::channels> m_releasing {};
    // How many commands energising each channel were handed to the line.
    Energised m_energised {};
    quint64 m_submitted = 0;
    std::deque<Pending> m_queue; // the first is the next to go
    std::optional<Pending> m_writing; // handed to the line, the system has not taken it yet
    QTimer m_wait; // the dead time of the first
    // Grows when the line changes: what a write of before hears after that is nobody's.
    quint64 m_lineEra = 0;
};
