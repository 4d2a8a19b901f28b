#include "interlock.h"

#include <QDateTime>
#include <QStringList>

#include "boardcontract.h"
#include "commandencoder.h"

namespace {

// What a command does to the relays: the channels it energises and those it releases.
struct Effect
{
    std::uint8_t on = 0;
    std::uint8_t off = 0;
};

Effect effectOf(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    const auto b = std::uint8_t(bytes[0]);
    if (b & 0x80) // a timed relay, in one byte or two: energises one channel
        return {std::uint8_t(1 << (b & 0x03)), 0};
    const std::uint8_t channels = b & 0x0F;
    switch (b >> 4) {
    case 0: // set the state: energises the ones given, releases the others
        return {channels, std::uint8_t(~channels & 0x0F)};
    case 1:
        return {channels, 0};
    case 2:
        return {0, channels};
    default:
        return {};
    }
}

} // namespace

Interlock::Interlock(LineWriter &line, Groups groups, int deadTimeMs, QObject *parent)
    : QObject(parent)
    , m_line(line)
    , m_groups(std::move(groups))
    , m_deadTimeMs(deadTimeMs)
{
    m_clock.start();
    m_wait.setSingleShot(true);
    m_wait.setTimerType(Qt::PreciseTimer); // never sooner than the dead time
    connect(&m_wait, &QTimer::timeout, this, &Interlock::next);
}

QString Interlock::refusal(const QByteArray &bytes) const
{
    const Effect e = effectOf(bytes);
    for (const std::uint8_t group : m_groups) {
        const std::uint8_t both = e.on & group;
        if (both & (both - 1)) // two bits or more
            return QStringLiteral("interlock: %1 may not be energised together")
                .arg(BoardContract::groupText(both).replace(QLatin1Char('+'),
                                                            QStringLiteral(" and ")));
    }
    return {};
}

void Interlock::submit(const QByteArray &bytes, Done done, std::optional<qint64> expiresUtcMs)
{
    if (int(m_queue.size()) >= maxQueued) {
        done({BoardContract::Failure::Busy,
              QStringLiteral("%1 commands are waiting for the interlock's dead time already")
                  .arg(maxQueued)});
        return;
    }
    m_queue.push_back({bytes, std::move(done), expiresUtcMs});
    if (m_queue.size() == 1)
        next();
}

void Interlock::lineChanged(const LineWriter::Result &why)
{
    m_offSince.fill(std::nullopt);
    m_wait.stop();
    std::deque<Pending> failed;
    failed.swap(m_queue);
    for (const Pending &p : failed)
        p.done(why);
}

void Interlock::dropWaiting(std::uint8_t channels, const LineWriter::Result &why)
{
    std::deque<Pending> kept, dropped;
    for (Pending &p : m_queue) {
        const Effect e = effectOf(p.bytes);
        (e.on && !(e.on & ~channels) ? dropped : kept).push_back(std::move(p));
    }
    if (dropped.empty())
        return;
    m_queue.swap(kept);
    m_wait.stop(); // the first may be another now: it waits for its own dead time
    for (const Pending &p : dropped)
        p.done(why);
    next();
}

void Interlock::wentOff(std::uint8_t channels, qint64 at)
{
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        // Off already since earlier: it stays off since then.
        if ((channels & (1 << ch)) && !m_offSince[ch])
            m_offSince[ch] = at;
    }
}

void Interlock::finish(const LineWriter::Result &result)
{
    const Done done = std::move(m_queue.front().done);
    m_queue.pop_front();
    done(result); // may submit again: the queue is in order by now
}

void Interlock::next()
{
    using BoardContract::Failure;
    while (!m_queue.empty() && !m_wait.isActive()) {
        const Pending &p = m_queue.front();
        if (p.expires && QDateTime::currentMSecsSinceEpoch() >= *p.expires) {
            finish({Failure::Expired,
                    QStringLiteral("the command expired while it waited for the interlock's dead "
                                   "time")});
            continue;
        }
        const Effect e = effectOf(p.bytes);
        const qint64 now = m_clock.elapsed();
        // The others of each group this command energises a channel of: released first,
        // unless they are known to be off; written once they have been off for the dead time.
        std::uint8_t release = 0;
        qint64 readyAt = now;
        for (const std::uint8_t group : m_groups) {
            if (!(e.on & group))
                continue;
            for (int ch = 0; ch < RelayState::channels; ++ch) {
                const std::uint8_t bit = 1 << ch;
                if (!(group & bit) || (e.on & bit))
                    continue;
                if (m_offSince[ch])
                    readyAt = qMax(readyAt, *m_offSince[ch] + m_deadTimeMs);
                else
                    release |= bit;
            }
        }
        if (release) {
            const LineWriter::Result r = m_line.write(CommandEncoder::channelCommand(
                RelayOperation::Release, RelayState::flags(release)));
            if (r.failure != Failure::None) {
                finish(r);
                continue;
            }
            const qint64 off = m_clock.elapsed() + m_line.msUntilFree();
            wentOff(release, off);
            readyAt = qMax(readyAt, off + m_deadTimeMs);
        }
        if (const qint64 left = readyAt - m_clock.elapsed(); left > 0) {
            m_wait.start(int(left)); // next() again then, with everything looked at anew
            return;
        }
        const LineWriter::Result r = m_line.write(p.bytes);
        if (r.failure == Failure::None) {
            for (int ch = 0; ch < RelayState::channels; ++ch) {
                if (e.on & (1 << ch))
                    m_offSince[ch].reset();
            }
            wentOff(e.off & ~e.on, m_clock.elapsed() + m_line.msUntilFree());
        }
        finish(r);
    }
}
