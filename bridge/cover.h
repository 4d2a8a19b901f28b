#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// A motor with two directions on two channels (a blind, a roller shutter, a gate): up on one,
// down on the other, the two an interlocked group. OPEN runs it up, CLOSE down, STOP releases
// both. Every run is the board's own timed relay, so that the motor stops by itself when the
// bridge dies, its machine loses power or the line is pulled: the run's length plus a
// margin, at most 255 s. The bridge's timer releases it at the run's end; a STOP before that
// is a release it sends.
//
// With a travel time the cover has positions (0 closed .. 100 open), reckoned from the time
// it ran; a full OPEN or CLOSE from a standstill runs the whole travel time and sets it right
// again. A command the same way while it runs goes on from where it is: to an end, what the
// reckoned position leaves and a tenth of the travel more, never past the whole travel from
// where the run began; the motor never runs longer without a pause than the board's timer of a
// whole travel (the travel, a tenth more, 2 s at least). Without a travel time, a run lasts
// the board's longest timed relay (255 s) unless renewed.
class Cover : public QObject
{
    Q_OBJECT
public:
    // A run of the whole travel time, with its margin, still fits the board's timed relay.
    static constexpr int maxTravelSeconds = 230;
    static constexpr int longestRunSeconds = 255;

    struct Settings
    {
        int up = 0; // channel 0..3
        int down = 1;
        int travelSeconds = 0; // 0: not known, no positions
    };
    enum class State { Stopped, Opening, Closing, Open, Closed };

    // Writes a command through the interlock (`pulseSeconds`: a timed relay's length);
    // `written` comes when it went out (true) or failed.
    using Send = std::function<void(const QByteArray &bytes, int pulseSeconds,
                                    std::function<void(bool written)> written)>;
    // Drops a run of this cover that still waits for its dead time: a STOP or another run
    // takes over before it went out, and the motor does not start for a moment.
    using Drop = std::function<void()>;
    Cover(Settings settings, Send send, Drop drop, QObject *parent = nullptr);

    const Settings &settings() const { return m_settings; }
    State state() const { return m_state; }
    static QString stateName(State state);
    // 0..100, once known (a travel time, and a full run or a position read back).
    std::optional<int> position() const;

    void open() { run(true, std::nullopt); }
    void close() { run(false, std::nullopt); }
    void stop();
    // False, with nothing done, where positions are not known (no travel time, or not yet).
    bool setPosition(int percent);
    // The position this bridge published before, read back from the broker once at connect.
    void readBack(int percent);

    // The board's timed relay for a run of `ms`: whole seconds, with the margin, at most 255.
    static int boardSeconds(qint64 ms);
    // The longest the motor runs one way without a pause: the board's timer of a whole travel.
    qint64 boundMs() const;
    // The shortest pause that counts as one: the motor released at least this long before it
    // runs the same way again. A shorter one (a STOP and OPEN again, an OPEN right at the
    // run's end) keeps counting the run from where it began.
    qint64 pauseMs() const;

signals:
    // State or position changed: publish them.
    void changed();

private:
    // Up or down, to `target` percent; none: the whole travel (or the longest run).
    void run(bool up, std::optional<double> target);
    // Where a run has got to now; the run goes on.
    std::optional<double> reckoned() const;
    // The run ends here: the position taken, the timer stopped.
    void halt();
    void arrived();
    void settle();

    Settings m_settings;
    Send m_send;
    Drop m_drop;
    State m_state = State::Stopped;
    std::optional<double> m_position; // percent
    int m_run = 0; // the latest run or stop; a write answered for an older one is not its
    bool m_moving = false; // the run's timed relay was written
    bool m_up = false;
    qint64 m_startedAt = 0; // ms on m_clock
    qint64 m_motorSince = 0; // when the motor began to run this way without a pause
    std::optional<qint64> m_releasedAt; // when the bridge last released a run of this cover
    std::optional<double> m_target;
    QElapsedTimer m_clock;
    QTimer m_end; // the run's end, the bridge's release
};
