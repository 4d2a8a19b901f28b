#include "linewriter.h"

#include <cstring>

#include "serialportservice.h"

LineWriter::LineWriter(SerialPortService &serial, QString portName, QObject *parent)
    : QObject(parent)
    , m_serial(serial)
    , m_portName(std::move(portName))
    , m_pace(lineBytesPerSecond, maxLineWaitMs)
{
    connect(&m_serial, &BoardLink::writeFailed, this,
            [this](BoardLink::WriteFailure failure, int systemError) {
                const int error = failure == BoardLink::WriteFailure::Stalled ? -1 : systemError;
                if (m_writing) {
                    m_droppedAtOnce = error; // the command being sent met it: its answer says so
                    return;
                }
                emit droppedLater(QStringLiteral("warning: %1 dropped a command: %2")
                                      .arg(m_portName, failureText(error)));
            });
}

QString LineWriter::failureText(int error)
{
    return error == -1
        ? QStringLiteral("the port took none of its bytes for %1 s")
              .arg(SerialPortService::stallMs / 1000)
        : QStringLiteral("writing failed: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

LineWriter::Result LineWriter::write(const QByteArray &bytes)
{
    using BoardContract::Failure;
    if (!m_pace.take(int(bytes.size()), true))
        return {Failure::Busy,
                QStringLiteral("the line is busy: the command would wait more than %1 ms behind "
                               "the ones before it")
                    .arg(maxLineWaitMs)};
    m_writing = true; // a failure said now belongs to this command
    m_droppedAtOnce.reset();
    const bool taken = m_serial.write(bytes);
    m_writing = false;
    if (!taken)
        return {Failure::LineFailed, QStringLiteral("writing to %1 failed").arg(m_portName)};
    if (m_droppedAtOnce)
        return {Failure::LineFailed,
                QStringLiteral("%1: %2").arg(m_portName, failureText(*m_droppedAtOnce))};
    return {};
}

bool LineWriter::writeOwn(const QByteArray &bytes)
{
    if (!m_serial.write(bytes))
        return false;
    m_pace.take(int(bytes.size()), false);
    return true;
}
