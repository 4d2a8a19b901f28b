/*
 * Plays the board on a reader thread that waits in poll() on the pseudo-terminal's master and on a
 * stop pipe, waking as well at the model's next deadline so that timed relays end on time. Each
 * chunk read is stamped once, fed byte by byte to the model under the mutex, recorded with the
 * relays after each byte, and checked against every group; any answer goes straight back on the
 * master. The destructor writes to the stop pipe and joins the thread before closing the pipe's
 * ends.
 */
#include "timedboard.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

TimedBoard::TimedBoard(QList<std::uint8_t> groups)
    : m_groups(std::move(groups))
{
    // Without a pty or a stop pipe no thread is started, so isValid() reports false and the
    // destructor closes only what was opened.
    if (!m_pty.isValid() || ::pipe(m_stop) != 0)
        return;
    m_thread = std::thread([this] { run(); });
    sched_param p {};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Asks for the lowest first-in, first-out priority; without the privilege this fails, the
    // thread keeps running at normal priority, and readsAtOnce() reports false.
    m_realTime = pthread_setschedparam(m_thread.native_handle(), SCHED_FIFO, &p) == 0;
}

TimedBoard::~TimedBoard()
{
    if (m_thread.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const auto n = ::write(m_stop[1], &stop, 1);
        m_thread.join();
    }
    for (const int fd : m_stop) {
        if (fd >= 0)
            ::close(fd);
    }
}

qint64 TimedBoard::nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<TimedBoard::Byte> TimedBoard::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::uint8_t TimedBoard::relays()
{
    std::lock_guard lock(m_mutex);
    m_model.advanceTo(nowUs() / 1000);
    return m_model.relays();
}

int TimedBoard::overlaps() const
{
    std::lock_guard lock(m_mutex);
    return m_overlaps;
}

void TimedBoard::run()
{
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_mutex);
            if (const auto next = m_model.nextDeadline())
                timeoutMs = int(qBound(qint64(0), *next - nowUs() / 1000 + 1, qint64(1000)));
        }
        pollfd fds[2] = {{m_pty.master(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0)
            continue;
        if (fds[1].revents)
            return;
        std::uint8_t buffer[256];
        const ssize_t n
            = (fds[0].revents & POLLIN) ? ::read(m_pty.master(), buffer, sizeof buffer) : 0;
        const qint64 at = nowUs();
        std::lock_guard lock(m_mutex);
        m_model.advanceTo(at / 1000);
        for (ssize_t i = 0; i < n; ++i) {
            const std::vector<std::uint8_t> answer = m_model.receive(buffer[i], at / 1000);
            const std::uint8_t relays = m_model.relays();
            m_bytes.push_back({at, buffer[i], relays});
            for (const std::uint8_t group : m_groups) {
                const std::uint8_t on = relays & group;
                // on & (on - 1) clears the lowest set bit, so it is non-zero only when two or more
                // of the group's channels are on: 0x03 gives 0x02, 0x02 gives 0.
                if (on & (on - 1))
                    ++m_overlaps;
            }
            if (!answer.empty()) [[maybe_unused]]
                const auto w = ::write(m_pty.master(), answer.data(), answer.size());
        }
        if (n == 0 && (fds[0].revents & (POLLHUP | POLLERR)))
            ::usleep(10000); // nobody has the line open: no busy loop on the hang-up
    }
}
