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
    const Effect e = effectOf(bytes);
    if (!e.on && e.off) {
        // A release never waits. What waits to energise one of its channels would undo it
        // after it: it is taken over, as the last word on that channel.
        drop([&e](const Pending &p) { return (effectOf(p.bytes).on & e.off) != 0; },
             {BoardContract::Failure::Refused,
              QStringLiteral("taken over by a release of %1 before it went out")
                  .arg(BoardContract::groupText(e.off))});
        release(bytes, e.off, [this, done = std::move(done)](const LineWriter::Result &r) {
            done(r);
            next(); // a command may have waited for this release
        });
        return;
    }
    if (int(m_queue.size()) >= maxQueued) {
        done({BoardContract::Failure::Busy,
              QStringLiteral("%1 commands are waiting for their turn on the line already")
                  .arg(maxQueued)});
        return;
    }
    m_queue.push_back({bytes, std::move(done), expiresUtcMs, ++m_submitted});
    next();
}

void Interlock::lineChanged(const LineWriter::Result &why)
{
    ++m_lineEra; // what the line says of writes from before is nobody's now
    m_offSince.fill(std::nullopt);
    m_releasing.fill(0);
    m_wait.stop();
    std::optional<Pending> writing;
    writing.swap(m_writing);
    std::deque<Pending> failed;
    failed.swap(m_queue);
    if (writing)
        writing->done(why);
    for (const Pending &p : failed)
        p.done(why);
}

void Interlock::drop(const std::function<bool(const Pending &)> &which,
                     const LineWriter::Result &why)
{
    const bool firstGoes = !m_queue.empty() && which(m_queue.front());
    std::deque<Pending> kept, dropped;
    for (Pending &p : m_queue)
        (which(p) ? dropped : kept).push_back(std::move(p));
    m_queue.swap(kept);
    if (firstGoes)
        m_wait.stop(); // the first is another now: it waits for its own dead time
    for (const Pending &p : dropped)
        p.done(why);
    if (firstGoes)
        next();
}

void Interlock::dropWaiting(std::uint8_t channels, const LineWriter::Result &why)
{
    drop(
        [channels](const Pending &p) {
            const Effect e = effectOf(p.bytes);
            return e.on && !(e.on & ~channels);
        },
        why);
}

void Interlock::wentOff(std::uint8_t channels, int bytes, const Energised &before)
{
    // The release has left the line once the bytes before it and its own have.
    const qint64 at = m_clock.elapsed()
        + qMax<qint64>(m_line.msUntilFree(),
                       (qint64(bytes) * 1000 + LineWriter::lineBytesPerSecond - 1)
                           / LineWriter::lineBytesPerSecond);
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        // Energised after the release was handed over: on. Off already since earlier: it
        // stays off since then.
        if ((channels & (1 << ch)) && m_energised[ch] == before[ch] && !m_offSince[ch])
            m_offSince[ch] = at;
    }
}

void Interlock::release(const QByteArray &bytes, std::uint8_t channels, Done done)
{
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        if (channels & (1 << ch))
            ++m_releasing[ch];
    }
    const quint64 era = m_lineEra;
    const Energised before = m_energised;
    m_line.writeRelease(bytes,
                        [this, era, channels, before, size = int(bytes.size()),
                         done = std::move(done)](const LineWriter::Result &r) {
                            if (era == m_lineEra) {
                                for (int ch = 0; ch < RelayState::channels; ++ch) {
                                    if (channels & (1 << ch))
                                        --m_releasing[ch];
                                }
                                // A release the line never took leaves its channels as they were
                                // known.
                                if (r.failure == BoardContract::Failure::None)
                                    wentOff(channels, size, before);
                            }
                            done(r);
                        });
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
    while (!m_writing && !m_queue.empty() && !m_wait.isActive()) {
        const Pending &p = m_queue.front();
        if (p.expires && QDateTime::currentMSecsSinceEpoch() >= *p.expires) {
            finish({Failure::Expired,
                    QStringLiteral("the command expired while it waited for the interlock's dead "
                                   "time")});
            continue;
        }
        const Effect e = effectOf(p.bytes);
        // The others of each group this command energises a channel of: released first,
        // unless they are known to be off; written once they have been off for the dead time.
        std::uint8_t release = 0;
        bool releasing = false;
        qint64 readyAt = m_clock.elapsed();
        for (const std::uint8_t group : m_groups) {
            if (!(e.on & group))
                continue;
            for (int ch = 0; ch < RelayState::channels; ++ch) {
                const std::uint8_t bit = 1 << ch;
                if (!(group & bit) || (e.on & bit))
                    continue;
                if (m_offSince[ch])
                    readyAt = qMax(readyAt, *m_offSince[ch] + m_deadTimeMs);
                else if (m_releasing[ch] > 0)
                    releasing = true;
                else
                    release |= bit;
            }
        }
        if (release) {
            // Everything is looked at anew once the line took it (or failed it): its failure
            // is the command's.
            this->release(
                CommandEncoder::channelCommand(RelayOperation::Release, RelayState::flags(release)),
                release, [this, serial = p.serial](const LineWriter::Result &r) {
                    if (r.failure != Failure::None && !m_queue.empty()
                        && m_queue.front().serial == serial)
                        finish(r);
                    next();
                });
            return;
        }
        if (releasing)
            return; // next() again once the line took the release
        if (const qint64 left = readyAt - m_clock.elapsed(); left > 0) {
            m_wait.start(int(left)); // next() again then, with everything looked at anew
            return;
        }
        m_writing = std::move(m_queue.front());
        m_queue.pop_front();
        // From the moment its bytes are handed to the line, the channels it energises are on.
        for (int ch = 0; ch < RelayState::channels; ++ch) {
            if (e.on & (1 << ch)) {
                m_offSince[ch].reset();
                ++m_energised[ch];
            }
        }
        const quint64 era = m_lineEra;
        const Energised before = m_energised;
        const QByteArray bytes = m_writing->bytes;
        m_line.write(bytes,
                     [this, era, e, before, size = int(bytes.size())](const LineWriter::Result &r) {
                         if (era != m_lineEra)
                             return; // answered when the line changed
                         Pending written = std::move(*m_writing);
                         m_writing.reset();
                         if (r.failure == Failure::None)
                             wentOff(e.off & ~e.on, size, before);
                         written.done(r);
                         next();
                     });
        return; // whatever comes next, the write's answer starts it
    }
}
