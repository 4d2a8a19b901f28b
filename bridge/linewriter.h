#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

#include "boardcontract.h"
#include "linepace.h"

class SerialPortService;

// Writes to the board's line at its pace: a command that would wait too long behind the ones
// before it is refused rather than queued. A command counts as written once the system took
// every byte of it; the port's failure to take it, at once or later (a line that takes
// nothing for a second drops what waits), is that command's failure.
class LineWriter : public QObject
{
    Q_OBJECT
public:
    // The line carries 960 bytes a second (9600 8N1); a command that would wait longer than
    // this behind the ones before it is refused rather than queued.
    static constexpr int lineBytesPerSecond = 960;
    static constexpr int maxLineWaitMs = 1000;

    // `portName`: how texts name the port, "Com5 (/dev/ttyUSB0)".
    LineWriter(SerialPortService &serial, QString portName, QObject *parent = nullptr);

    struct Result
    {
        BoardContract::Failure failure = BoardContract::Failure::None;
        QString reason; // why, where it failed
        // It failed after the system took its first bytes: the board may act on those.
        bool partly = false;
    };
    // Comes once for each write: when the system took all of its bytes, or when they failed
    // (refused for the pace, the port failed, dropped later, the port closed). It comes before
    // the write call returns where that is already known, otherwise later.
    using Done = std::function<void(const Result &result)>;
    // A requester's command. The port must be open.
    void write(const QByteArray &bytes, Done done);
    // A release: never refused for the pace (a motor's STOP must not wait for a busy line);
    // it is bounded by what the port lets wait.
    void writeRelease(const QByteArray &bytes, Done done);
    // The bridge's own question: never refused for the pace.
    void writeOwn(const QByteArray &bytes, Done done);
    // The port opened again: nothing is on the line.
    void lineIsNew() { m_pace.reset(); }
    // How long until what was written so far has left the line, in ms.
    int msUntilFree() const { return m_pace.msUntilFree(); }
    // A write failure of the port in words: errno, or -1 for a port that took nothing.
    static QString failureText(int error);

signals:
    // A write nobody waits for any more failed (its requester was answered already).
    void droppedLater(const QString &text);

private:
    void send(const QByteArray &bytes, bool mayRefuse, Done done);
    // Every write still waiting for the system to take it fails with `result`.
    // Each waiting write fails with `result`; one whose first bytes the system took before the
    // rest were dropped says so.
    void failWaiting(const Result &result);

    SerialPortService &m_serial;
    QString m_portName;
    LinePace m_pace;
    // While send() writes: why the port dropped the command at once, if it did (errno; -1
    // for a port that took nothing).
    bool m_writing = false;
    std::optional<int> m_droppedAtOnce;
    struct Waiting
    {
        qint64 begin; // where its bytes begin in the port's stream
        qint64 end; // and where they end
        Done done;
    };
    std::deque<Waiting> m_waiting; // in the line's order
};
