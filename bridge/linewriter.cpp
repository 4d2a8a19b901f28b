/*
 * Paces each write, hands it to the serial port service and reports its outcome exactly once
 * through its Done callback. send() decides at once when the pace refuses, the port rejects the
 * bytes, a failure arrives during the call, or the system has already taken everything. Otherwise
 * the write waits in m_waiting, keyed by its byte range in the port's stream. handedOver completes
 * waiting writes in order, while a failure outside send() or a drop of pending data fails them
 * all.
 */
#include "linewriter.h"

#include <cstring>

#include "serialportservice.h"

LineWriter::LineWriter(SerialPortService &serial, QString portName, QObject *parent)
    : QObject(parent)
    , m_serial(serial)
    , m_portName(std::move(portName))
    , m_pace(lineBytesPerSecond, maxLineWaitMs)
{
    using BoardContract::Failure;
    connect(&m_serial, &BoardLink::writeFailed, this,
            [this](BoardLink::WriteFailure failure, int systemError) {
                // Stalled becomes -1, which failureText() words as a port that took nothing; other
                // failures keep their errno.
                const int error = failure == BoardLink::WriteFailure::Stalled ? -1 : systemError;
                if (m_writing) {
                    m_droppedAtOnce = error; // the command being sent met it: its answer says so
                    return;
                }
                const QString text = QStringLiteral("%1: %2").arg(m_portName, failureText(error));
                // With nothing waiting, the lost bytes belong to writes already reported as taken,
                // so only a warning is left to give.
                if (m_waiting.empty())
                    emit droppedLater(QStringLiteral("warning: %1 dropped a command: %2")
                                          .arg(m_portName, failureText(error)));
                failWaiting({Failure::LineFailed, text});
            });
    connect(&m_serial, &SerialPortService::pendingDropped, this, [this] {
        failWaiting(
            {Failure::Offline,
             QStringLiteral("%1 went away before the command was written").arg(m_portName)});
    });
    connect(&m_serial, &SerialPortService::handedOver, this, [this](qint64 upTo) {
        // upTo is an offset in the port's byte stream; a write is complete once its end lies at or
        // before it.
        while (!m_waiting.empty() && m_waiting.front().end <= upTo) {
            const Done done = std::move(m_waiting.front().done);
            m_waiting.pop_front();
            done({}); // may write again: the queue is in order by now
        }
    });
}

QString LineWriter::failureText(int error)
{
    return error == -1
        ? QStringLiteral("the port took none of its bytes for %1 s")
              .arg(SerialPortService::stallMs / 1000)
        : QStringLiteral("writing failed: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

void LineWriter::failWaiting(const Result &result)
{
    // Swapped out first, so a done() that writes again adds to a fresh m_waiting instead of being
    // failed by this same pass.
    std::deque<Waiting> failed;
    failed.swap(m_waiting);
    const qint64 droppedFrom = m_serial.droppedFrom();
    for (const Waiting &w : failed) {
        // Only a drop point strictly inside a write's range makes it partial. For example, with
        // begin 10 and end 14, a drop from 12 reports 2 of 4 bytes sent; a drop at 10 or 14 fails
        // it whole.
        if (droppedFrom <= w.begin || droppedFrom >= w.end) {
            w.done(result);
            continue;
        }
        Result partly = result;
        partly.partly = true;
        partly.reason += QStringLiteral("; only the first %1 of its %2 bytes went out")
                             .arg(droppedFrom - w.begin)
                             .arg(w.end - w.begin);
        w.done(partly);
    }
}

void LineWriter::write(const QByteArray &bytes, Done done)
{
    send(bytes, true, std::move(done));
}

void LineWriter::writeRelease(const QByteArray &bytes, Done done)
{
    send(bytes, false, std::move(done));
}

void LineWriter::writeOwn(const QByteArray &bytes, Done done)
{
    send(bytes, false, std::move(done));
}

void LineWriter::send(const QByteArray &bytes, bool mayRefuse, Done done)
{
    using BoardContract::Failure;
    if (!m_pace.take(int(bytes.size()), mayRefuse))
        return done({Failure::Busy,
                     QStringLiteral("the line is busy: the command would wait more than %1 ms "
                                    "behind the ones before it")
                         .arg(maxLineWaitMs)});
    m_writing = true; // a failure said now belongs to this command
    // Cleared so that a failure left over from an earlier write is not read as this one's.
    m_droppedAtOnce.reset();
    const bool taken = m_serial.write(bytes);
    m_writing = false;
    if (!taken)
        return done({Failure::LineFailed, QStringLiteral("writing to %1 failed").arg(m_portName)});
    if (m_droppedAtOnce)
        return done({Failure::LineFailed,
                     QStringLiteral("%1: %2").arg(m_portName, failureText(*m_droppedAtOnce))});
    // bytesTaken() is the stream offset just past these bytes, so they span end - size to end; 3
    // bytes ending at 120 occupy 117 to 120.
    const qint64 end = m_serial.bytesTaken();
    if (m_serial.bytesSettled() >= end)
        return done({}); // the system took it at once
    m_waiting.push_back({end - bytes.size(), end, std::move(done)});
}
