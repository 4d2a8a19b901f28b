#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

#include "boardcontract.h"
#include "linepace.h"

class SerialPortService;

// Writes to the board's line at its pace: a command that would wait too long behind the ones
// before it is refused rather than queued, and a write the port fails at once is that
// command's failure. A failure the port reports later, for a command written a while ago, is
// said on its own.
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
    };
    // A requester's command. The port must be open.
    Result write(const QByteArray &bytes);
    // The bridge's own question: never refused for the pace. False: it did not go out.
    bool writeOwn(const QByteArray &bytes);
    // The port opened again: nothing is on the line.
    void lineIsNew() { m_pace.reset(); }
    // How long until what was written so far has left the line, in ms.
    int msUntilFree() const { return m_pace.msUntilFree(); }
    // A write failure of the port in words: errno, or -1 for a port that took nothing.
    static QString failureText(int error);

signals:
    // A command written a while ago was dropped by the port afterwards.
    void droppedLater(const QString &text);

private:
    SerialPortService &m_serial;
    QString m_portName;
    LinePace m_pace;
    // While write() writes: why the port dropped the command at once, if it did (errno; -1
    // for a port that took nothing).
    bool m_writing = false;
    std::optional<int> m_droppedAtOnce;
};
