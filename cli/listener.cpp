/*
 * Turns what arrives on a BoardLink into printed lines and one exit status by running a local
 * event loop until one ending is reached. The constructor wires the link's data, read answers and
 * loss, the termination signal and a single-shot timer to handlers that all end through finish,
 * which keeps only the first status and quits the loop. data feeds bytes through the decoder:
 * outside watch the first own reply byte ends the run through reply, while in watch each reply and
 * key report becomes an event line. run starts the timer only outside watch and closes the link
 * after the loop.
 */
#include "listener.h"

#include <unistd.h>

#include "hexbytetext.h"
#include "output.h"
#include "terminationsignals.h"

Listener::Listener(BoardLink &link, Setup setup, TerminationSignals &terminations)
    : m_link(link)
    , m_setup(std::move(setup))
{
    // One expiry means no reply came; timedOut reports it and ends the run with NoReply.
    m_timeout.setSingleShot(true);
    m_timeout.setTimerType(Qt::PreciseTimer); // the user's --timeout, never shortened
    QObject::connect(&m_timeout, &QTimer::timeout, [this] { timedOut(); });
    QObject::connect(&m_link, &BoardLink::dataReceived,
                     [this](const QByteArray &bytes) { data(bytes); });
    // A value is the reply itself; an empty answer outside watch counts as a timeout, but not once
    // the run has ended.
    QObject::connect(&m_link, &BoardLink::readAnswered,
                     [this](std::optional<std::uint8_t> answered) {
                         if (answered)
                             reply(*answered);
                         else if (!m_setup.watch && !m_done)
                             timedOut();
                     });
    QObject::connect(&m_link, &BoardLink::deviceLost, [this] {
        // After an ending, a lost link is ignored, so only the first ending prints a line and sets
        // the status.
        if (m_done)
            return;
        const auto [text, status] = m_setup.lost();
        sayError(text);
        finish(status);
    });
    // The signal keeps the status reached so far; run decides afterwards whether waiting was cut
    // short.
    QObject::connect(&terminations, &TerminationSignals::received, [this] {
        m_interrupted = true;
        finish(m_status);
    });
}

ExitStatus Listener::run()
{
    // finish may already have run before run() is called, for a reply that came while the command
    // was being sent, so then the timer and the loop are both skipped.
    if (!m_setup.watch && !m_done)
        m_timeout.start(m_setup.timeoutMs);
    if (!m_done)
        m_loop.exec();
    m_link.close();
    // reply stops the timer before finishing, so a timer still running with the default Done
    // status means a signal came while the reply was awaited.
    if (m_interrupted && !m_setup.watch && m_status == ExitStatus::Done && m_timeout.isActive()) {
        sayError(QStringLiteral("%1: interrupted before the reply came").arg(m_setup.name));
        return ExitStatus::NoReply;
    }
    return m_status;
}

void Listener::finish(ExitStatus status)
{
    // Later endings, such as a signal after a timeout, keep the first status.
    if (m_done)
        return;
    m_done = true;
    m_status = status;
    m_loop.quit();
}

void Listener::timedOut()
{
    if (const QByteArray started = m_decoder.pendingBytes(); !started.isEmpty()) {
        // A reply equal to a key report's marker: what came is said, not blamed on wiring.
        QStringList texts;
        for (const char b : started)
            texts << hexByteText(std::uint8_t(b));
        sayError(QStringLiteral("%1: the board sent %2 and nothing more within %3 ms: the start "
                                "of a key report, not a reply; try again")
                     .arg(m_setup.name, texts.join(QLatin1Char(' ')))
                     .arg(m_setup.timeoutMs));
    } else {
        sayError(QStringLiteral("%1: no reply within %2 ms; check the board's power and wiring")
                     .arg(m_setup.name)
                     .arg(m_setup.timeoutMs));
    }
    finish(ExitStatus::NoReply);
}

// The reader of the output went away (watch | head -n 2): the program ends quietly, with the
// port released like at any other end.
bool Listener::print(const QString &text)
{
    const Output written = writeLine(STDOUT_FILENO, text);
    // A closed reader ends with the status so far; Closed and Interrupted both return false, so
    // callers stop printing.
    if (written == Output::Closed)
        finish(m_status);
    return written == Output::Written;
}

void Listener::reply(std::uint8_t reply)
{
    if (m_done || m_setup.watch)
        return;
    print(m_setup.json ? stateLine(reply) : hexByteText(reply));
    m_timeout.stop();
    finish(ExitStatus::Done);
}

void Listener::data(const QByteArray &bytes)
{
    if (m_done)
        return;
    for (const DecodeResult &r : m_decoder.feed(bytes)) {
        if (r.kind == DecodeResult::Kind::ReplyByte) {
            if (!m_setup.watch) {
                if (!m_link.repliesAreOwn())
                    continue; // maybe another requester's: the answer brings this read's own
                // The reply ends the run; any results after it in the same batch are dropped.
                return reply(r.replyByte);
            }
            // A false print stops the batch: the reader went away or a signal came.
            if (!print(eventLine(QStringLiteral("reply"), {r.replyByte}, m_setup.json)))
                return;
        } else if (m_setup.watch) {
            const IrKeyMessage &m = r.message;
            if (!print(eventLine(m.pressKind == PressKind::Long ? QStringLiteral("long")
                                                                : QStringLiteral("short"),
                                 {m.userCode1, m.userCode2, m.operationCode, m.inverseCode},
                                 m_setup.json)))
                return;
        }
    }
}
