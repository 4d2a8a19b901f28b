#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <set>

// When the bridge asks the board for its relays' state: after every command, at start, on
// request and when a timed relay ends on the board. The question waits until the line has
// been quiet for quietMs (the board's reply must not be taken for news on a busy line), but
// commands and bytes that keep coming hold it back no longer than stateWithinMs after the
// first want. While a question of the bridge's own is still open, asking again would put a
// second byte on the line for the same news: it waits for that one.
class StateQuestion : public QObject
{
    Q_OBJECT
public:
    static constexpr int quietMs = 150;
    static constexpr int stateWithinMs = 800;

    // `questionOpen`: whether the bridge's last question is still waiting for its reply.
    explicit StateQuestion(std::function<bool()> questionOpen, QObject *parent = nullptr);

    // The line is there (the port is open) or not; while it is not, nothing is asked and
    // wants are forgotten.
    void setLineOpen(bool open);
    // The state is due once the line is quiet.
    void want();
    bool isWanted() const { return m_wanted; }
    // A byte came from the board: the line is not quiet yet.
    void lineBusy();
    // A timed relay of `seconds` started: the relay drops by itself at its end, so the state
    // is wanted again then.
    void pulseStarted(int seconds);

signals:
    // Write the read-state command now.
    void ask();

private:
    void restartQuiet();
    void quietCame();
    void pulsesEnded();

    std::function<bool()> m_questionOpen;
    QElapsedTimer m_clock;
    bool m_lineOpen = false;
    bool m_wanted = false;
    qint64 m_wantedAt = 0; // ms on m_clock
    QTimer m_quiet; // restarts with every byte either way, up to stateWithinMs
    QTimer m_pulseEnd; // the next end of a pulse; the others wait in m_pulseEnds
    std::set<qint64> m_pulseEnds; // ms on m_clock, rounded up to 100 ms
};
