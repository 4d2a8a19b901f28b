#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "rawpty.h"
#include "relayboardmodel.h"

// A relay board on a pseudo-terminal, played on a thread of its own that notes every byte
// with the moment it came off the line: the thread waits in poll() and runs first in, first
// out where the system lets it (root), so that a busy machine does not make it read late. It
// keeps the relays from the bytes, runs timed relays on its own clock and answers read-state,
// and counts every instant at which two channels of one group were energised.
class TimedBoard
{
public:
    struct Byte
    {
        qint64 atUs; // steady clock
        std::uint8_t byte;
        std::uint8_t relaysAfter;
    };

    explicit TimedBoard(QList<std::uint8_t> groups = {});
    ~TimedBoard();
    TimedBoard(const TimedBoard &) = delete;
    TimedBoard &operator=(const TimedBoard &) = delete;

    bool isValid() const { return m_pty.isValid() && m_thread.joinable(); }
    QString slavePath() const { return m_pty.slavePath(); }
    // Whether the reading thread runs first in, first out.
    bool readsAtOnce() const { return m_realTime; }

    std::vector<Byte> bytes() const;
    // The relays now, timed relays that ended let go.
    std::uint8_t relays();
    // Instants at which two channels of a group were energised.
    int overlaps() const;

    static qint64 nowUs();

private:
    void run();

    QList<std::uint8_t> m_groups;
    RawPty m_pty;
    int m_stop[2] = {-1, -1};
    bool m_realTime = false;
    mutable std::mutex m_mutex;
    RelayBoardModel m_model;
    std::vector<Byte> m_bytes;
    int m_overlaps = 0;
    std::thread m_thread;
};
