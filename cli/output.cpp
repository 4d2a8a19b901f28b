/*
 * Writes whole lines to a descriptor without blocking past a termination signal, and formats the
 * lines relayctl prints: board events, relay states and boards, as text or as compact JSON.
 * writeLine is the one path to stdout and stderr; the formatters only build strings.
 */
#include "output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "eventtime.h"
#include "hexbytetext.h"
#include "relaystate.h"
#include "terminationsignals.h"

Output writeLine(int fd, const QString &text)
{
    // Encoded in the local 8-bit encoding with the newline; the loop below writes until every byte
    // is out, so partial writes are continued from done.
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
        if (TerminationSignals::hasArrived())
            return Output::Interrupted;
        // Waits for the output to take bytes and, when a pending-signal descriptor exists, for a
        // signal too, so a reader that stops reading cannot keep the program from ending; a
        // negative descriptor leaves only the output polled.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {TerminationSignals::pendingDescriptor(), POLLIN, 0}};
        const int ready = ::poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
        // EINTR is not an error: ready stays negative and the loop polls again; any other poll
        // failure counts as a closed output.
        if (ready < 0 && errno != EINTR)
            return Output::Closed;
        // Checked before ready, so a signal that arrives together with an EINTR still interrupts.
        if (waits[1].revents & POLLIN)
            return Output::Interrupted;
        if (ready <= 0)
            continue;
        // A zero write or EAGAIN goes back to poll; EPIPE from a gone reader, with SIGPIPE ignored
        // in main, returns Closed.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return Output::Closed;
    }
    return Output::Written;
}

void sayError(const QString &text)
{
    // Every error line is prefixed with the program name; whether it could be written is not
    // checked.
    writeLine(STDERR_FILENO, QStringLiteral("relayctl: ") + text);
}

QString eventLine(const QString &kind, std::initializer_list<std::uint8_t> bytes, bool json)
{
    QStringList texts;
    for (const std::uint8_t b : bytes)
        texts << hexByteText(b);
    if (!json)
        return kind + QLatin1Char(' ') + texts.join(QLatin1Char(' '));
    const QJsonObject event {{QStringLiteral("kind"), kind},
                             {QStringLiteral("bytes"), QJsonArray::fromStringList(texts)},
                             {QStringLiteral("time"), eventTimeNow()}};
    return QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
}

QString stateLine(std::uint8_t state)
{
    // The reply object goes first: {"reply":X} loses its closing brace and {"ch1":...} its opening
    // one, giving {"reply":X,"ch1":...}.
    const QByteArray channels
        = QJsonDocument(RelayState::channelsJson(state)).toJson(QJsonDocument::Compact);
    const QByteArray reply
        = QJsonDocument(QJsonObject {{QStringLiteral("reply"), hexByteText(state)}})
              .toJson(QJsonDocument::Compact);
    // Two objects of plain keys joined into one: {"reply":...} and {"ch1":...}.
    return QString::fromUtf8(reply.chopped(1) + ',' + channels.mid(1));
}

QString boardLine(const RemoteBoard &b, bool json)
{
    if (json) {
        QJsonObject entry {
            {QStringLiteral("board"), b.id},
            {QStringLiteral("availability"),
             b.online ? QStringLiteral("online") : QStringLiteral("offline")},
            {QStringLiteral("state"),
             b.state ? QJsonValue(RelayState::channelsJson(*b.state)) : QJsonValue()}};
        // The loads key appears only when interlock or covers is non-empty.
        if (!b.loads.interlock.isEmpty() || !b.loads.covers.isEmpty())
            entry.insert(QStringLiteral("loads"),
                         QJsonDocument::fromJson(BoardContract::loadsJson(b.loads)).object());
        return QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact));
    }
    QStringList channels;
    // With the state unknown the loop does not run and channels stays empty.
    for (int ch = 0; b.state && ch < RelayState::channels; ++ch)
        channels << QStringLiteral("ch%1=%2").arg(ch + 1).arg(
            RelayState::energised(*b.state, ch) ? QStringLiteral("ON") : QStringLiteral("OFF"));
    const QString loads = BoardContract::loadsText(b.loads);
    // Negative field widths pad to the left-aligned columns: the ID to 20 characters, the
    // availability to 7; loads follow after two spaces only when there is text.
    return QStringLiteral("%1 %2 %3%4")
        .arg(b.id, -20)
        .arg(b.online ? QStringLiteral("online") : QStringLiteral("offline"), -7)
        .arg(b.state ? channels.join(QLatin1Char(' ')) : QStringLiteral("state unknown"),
             loads.isEmpty() ? QString() : QStringLiteral("  ") + loads);
}
