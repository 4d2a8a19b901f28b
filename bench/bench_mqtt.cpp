// relay-mqtt between a real mosquitto on loopback and a board played on a pseudo-terminal:
//   - publish-to-wire: a client publishes chN/set, until the command byte is on the line;
//   - key-to-subscriber: the board sends a key report, until a subscriber has the key message;
//   - beside both, the broker's own publish-to-subscriber latency between two clients (what
//     mosquitto_pub and mosquitto_sub are) in the same run;
//   - CPU of the bridge at 192 key reports a second, all delivered, beside relayctl watch on
//     the same stream.
//
//   build/bench/bench_mqtt [seconds for each CPU run, default 10]
#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "mqttfixture.h"
#include "rawpty.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the microseconds elapsed from `t` to now on the steady clock, as a fraction, so
// sub-microsecond parts are kept.
double microsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// A libmosquitto client on its own network thread that stamps each message as it arrives.
class Client
{
public:
    // Passes `this` as the userdata, so both callbacks can reach the instance. Both callbacks run
    // on the network thread that mosquitto_loop_start creates. The constructor then spins in 1 ms
    // sleeps until the connect callback has set m_connected, so a publish or subscribe straight
    // after construction goes over a live session.
    explicit Client(int port)
    {
        m_client = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(
            m_client, [](mosquitto *, void *self, const mosquitto_message *m) {
                // Stamps the arrival as soon as the callback runs. Queue time inside the client
                // library is therefore counted, but the time the caller takes to notice the
                // arrival is not.
                auto *c = static_cast<Client *>(self);
                std::lock_guard lock(c->m_mutex);
                c->m_arrivals.push_back(
                    {Clock::now(), m->topic,
                     std::string(static_cast<const char *>(m->payload), size_t(m->payloadlen))});
            });
        mosquitto_connect_callback_set(m_client, [](mosquitto *, void *self, int) {
            static_cast<Client *>(self)->m_connected = true;
        });
        mosquitto_connect(m_client, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_client);
        while (!m_connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Client()
    {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    void subscribe(const char *topic)
    {
        mosquitto_subscribe(m_client, nullptr, topic, 1);
        // The fixed 200 ms pause gives the broker time to register the subscription before the
        // first publish. Without it, early messages could be missed, and the availability wait in
        // main would need longer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void publish(const std::string &topic, const std::string &payload)
    {
        // Uses QoS 1 and no retain, so a later subscriber never receives an old command.
        mosquitto_publish(m_client, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }
    struct Arrival
    {
        Clock::time_point at;
        std::string topic;
        std::string payload;
    };
    // Returns copies of the matching arrivals and leaves the list untouched. Callers must clear()
    // between samples, or a stale arrival would end the next wait at once.
    std::vector<Arrival> take(const std::string &topic)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Arrival> out;
        for (const Arrival &a : m_arrivals) {
            if (a.topic == topic)
                out.push_back(a);
        }
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_arrivals.clear();
    }
    // Copies every match just to count them. That is cheap here, because the list is cleared
    // before each sample.
    size_t count(const std::string &topic) { return take(topic).size(); }

private:
    mosquitto *m_client = nullptr;
    std::atomic<bool> m_connected {false};
    std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
};

// Reads the board's side of the line on a thread of its own and stamps each byte.
class LineReader
{
public:
    // The thread starts in the initializer list. It can do so only because m_thread is declared
    // last, after m_stop, m_mutex and m_bytes, so those are already constructed when the thread
    // first touches them. The 20 ms poll timeout bounds how long the destructor waits for the
    // join.
    explicit LineReader(int master)
        : m_thread([this, master] {
            while (!m_stop) {
                pollfd p {master, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                unsigned char buf[256];
                const ssize_t n = ::read(master, buf, sizeof buf);
                // Every byte from one read shares a single timestamp, taken right after read
                // returns.
                const auto now = Clock::now();
                std::lock_guard lock(m_mutex);
                for (ssize_t i = 0; i < n; ++i)
                    m_bytes.push_back({now, buf[i]});
            }
        })
    { }
    // Must run before the pty that owns `master` closes. Declaring the pty first in main gives
    // that order on destruction.
    ~LineReader()
    {
        m_stop = true;
        m_thread.join();
    }
    // Returns a snapshot copy taken under the lock. Callers index into it from a size recorded
    // before their publish, so only bytes that arrived later are examined.
    std::vector<std::pair<Clock::time_point, unsigned char>> bytes()
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    std::atomic<bool> m_stop {false};
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, unsigned char>> m_bytes;
    std::thread m_thread;
};

// Runs the program at the full path in words[0] with posix_spawn, not posix_spawnp, so there is no
// PATH search. Stderr always goes to /dev/null, and stdout too when `quiet` is set. The c_str
// pointers stay valid only while `words` lives, which covers the call. Returns -1 if the spawn
// fails.
pid_t spawn(const std::vector<std::string> &words, bool quiet)
{
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sends SIGTERM and then reaps the child, so its CPU use ends and no zombie is left behind.
void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

void sleepUntil(const timespec &t)
{
    // clock_nanosleep returns the error number instead of setting errno. On EINTR the same
    // absolute deadline is retried, so a signal cannot shorten the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) { }
}

// Adds `nanos` and carries whole seconds. For example, tv_nsec 999,000,000 plus 5,208,333 (1e9 /
// 192) gives 1,004,208,333, which becomes tv_sec + 1 and tv_nsec 4,208,333.
timespec after(timespec t, long nanos)
{
    t.tv_nsec += nanos;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// Key reports paced at `rate` a second for `seconds` on `master`; returns how many went.
int paceReports(int master, int rate, int seconds)
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    // At the default 10 s and a rate of 192, this is 1920 reports.
    const int total = rate * seconds;
    for (int i = 0; i < total; ++i) {
        // The fourth byte is i truncated to a byte and the fifth is its complement. For i = 300
        // they are 0x2C and 0xD3. The counter restarts at 0 on each call.
        const unsigned char report[5]
            = {0x53, 0x00, 0xFF, static_cast<unsigned char>(i), static_cast<unsigned char>(~i)};
        (void)!::write(master, report, sizeof report);
        // Each deadline is the previous deadline plus the period, not now plus the period. Time
        // spent in write therefore does not add up, and the average rate holds.
        next = after(next, 1000000000L / rate);
        sleepUntil(next);
    }
    return total;
}

void printLatency(const char *what, const std::vector<double> &sample,
                  const std::vector<double> &broker)
{
    // Samples are in microseconds, so /1000 prints milliseconds. The ratios divide this path's p50
    // and p99 by the broker's own p50 and p99.
    std::printf("  %-34s p50 %7.3f ms  p99 %7.3f ms   (%.1fx / %.1fx the broker's, n=%zu)\n", what,
                percentile(sample, 50) / 1000, percentile(sample, 99) / 1000,
                percentile(sample, 50) / percentile(broker, 50),
                percentile(sample, 99) / percentile(broker, 99), sample.size());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A missing argument gives 10. atoi turns a non-numeric argument into 0.
    const int cpuSecondsPerRun = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string bridgePath = RELAY_MQTT;
    const std::string relayctlPath = RELAYCTL;
    // Must come before any Client is constructed, and it is paired with mosquitto_lib_cleanup at
    // the end.
    mosquitto_lib_init();

    TestBroker broker;
    if (!broker.isRunning()) {
        std::fprintf(stderr, "bench_mqtt: mosquitto did not start\n");
        return 1;
    }
    const int port = broker.port();
    RawPty pty;
    // Starts draining the board side before the bridge opens the slave, so no byte the bridge
    // writes goes unstamped.
    LineReader line(pty.master());
    const pid_t bridge
        = spawn({bridgePath, "--device", pty.slavePath().toStdString(), "--broker",
                 "127.0.0.1:" + std::to_string(port), "--id", "bench", "--no-discovery"},
                true);
    Client sub(port), pub(port);
    sub.subscribe("relayboard/bench/#");
    sub.subscribe("bench/ping");
    // Waits for the availability topic in up to 5000 sleeps of at least 1 ms each, so roughly 5 s
    // or more.
    for (int i = 0; i < 5000 && sub.take("relayboard/bench/availability").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sub.take("relayboard/bench/availability").empty()) {
        std::fprintf(stderr, "bench_mqtt: relay-mqtt did not come online\n");
        return 1;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(1500)); // its start-up state question is over

    constexpr int samples = 400;
    constexpr auto spacing = std::chrono::milliseconds(5);

    // The broker alone: one client to another.
    std::vector<double> brokerLatency;
    for (int i = 0; i < samples; ++i) {
        // Clears so that count() can only see this sample's ping. A sample with no arrival within
        // 1 s is dropped and not recorded.
        sub.clear();
        const auto sent = Clock::now();
        pub.publish("bench/ping", std::to_string(i));
        while (sub.count("bench/ping") == 0 && microsSince(sent) < 1e6)
            std::this_thread::yield();
        const auto got = sub.take("bench/ping");
        if (!got.empty())
            brokerLatency.push_back(
                std::chrono::duration<double, std::micro>(got.front().at - sent).count());
        std::this_thread::sleep_for(spacing);
    }

    // Publish to wire: ON and OFF in turn on CH1, until the byte is on the line.
    std::vector<double> toWire;
    for (int i = 0; i < samples; ++i) {
        // Records the line length before publishing, so a byte already on the line cannot be
        // matched.
        const size_t before = line.bytes().size();
        const auto sent = Clock::now();
        // Alternating ON and OFF makes every command a change of state. For example, i = 0 sends
        // ON and waits for 0x11, and i = 1 sends OFF and waits for 0x21.
        pub.publish("relayboard/bench/ch1/set", i % 2 ? "OFF" : "ON");
        const unsigned char want = i % 2 ? 0x21 : 0x11;
        for (;;) {
            const auto bytes = line.bytes();
            bool found = false;
            for (size_t k = before; k < bytes.size(); ++k) {
                if (bytes[k].second == want) {
                    toWire.push_back(
                        std::chrono::duration<double, std::micro>(bytes[k].first - sent).count());
                    found = true;
                    break;
                }
            }
            if (found || microsSince(sent) > 1e6)
                break;
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(spacing);
    }

    // The interlock's cost: a second bridge with CH1 and CH2 interlocked (no dead time, so the
    // figure is the bridge's own work): a switch-over (CH1 on, then CH2 on: a release, then the
    // energise) to its energise byte on the line, beside a plain command on CH3 to its byte.
    RawPty lockedPty;
    LineReader lockedLine(lockedPty.master());
    // The availability wait below has no failure check, unlike the first bridge's. A bridge that
    // never comes up shows only as timed-out, dropped samples.
    const pid_t locked = spawn({bridgePath, "--device", lockedPty.slavePath().toStdString(),
                                "--broker", "127.0.0.1:" + std::to_string(port), "--id", "locked",
                                "--no-discovery", "--interlock", "1,2", "--dead-time", "0"},
                               true);
    sub.subscribe("relayboard/locked/availability");
    for (int i = 0; i < 5000 && sub.count("relayboard/locked/availability") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Shares the stamping and the 1 s timeout of the CH1 loop, but reads lockedLine. Returning
    // from inside the loop ends the wait at the first matching byte.
    const auto publishToByte = [&](const std::string &topic, const std::string &payload,
                                   unsigned char want, std::vector<double> &sample) {
        const size_t before = lockedLine.bytes().size();
        const auto sent = Clock::now();
        pub.publish(topic, payload);
        while (microsSince(sent) < 1e6) {
            const auto bytes = lockedLine.bytes();
            for (size_t k = before; k < bytes.size(); ++k) {
                if (bytes[k].second == want) {
                    sample.push_back(
                        std::chrono::duration<double, std::micro>(bytes[k].first - sent).count());
                    return;
                }
            }
            std::this_thread::yield();
        }
    };
    std::vector<double> switchOver, plainBeside;
    for (int i = 0; i < samples; ++i) {
        const bool second = i % 2;
        // Even passes turn CH1 on and odd passes turn CH2 on, so from the second pass onward each
        // command switches over from the channel the other pass energised. Only the energise byte
        // is matched, so the release that comes before it counts toward the time.
        publishToByte(second ? "relayboard/locked/ch2/set" : "relayboard/locked/ch1/set", "ON",
                      second ? 0x12 : 0x11, switchOver);
        std::this_thread::sleep_for(spacing);
        // CH3 is outside the interlock. It alternates ON (0x14) and OFF (0x24), giving a plain
        // baseline measured in the same rhythm.
        publishToByte("relayboard/locked/ch3/set", second ? "OFF" : "ON", second ? 0x24 : 0x14,
                      plainBeside);
        std::this_thread::sleep_for(spacing);
    }
    // Stopped before the key-report and CPU phases, so this bridge's work does not add to theirs.
    stop(locked);

    // Key report to subscriber.
    std::vector<double> toSubscriber;
    for (int i = 0; i < samples; ++i) {
        sub.clear();
        const unsigned char report[5]
            = {0x53, 0x00, 0xFF, static_cast<unsigned char>(i), static_cast<unsigned char>(~i)};
        const auto sent = Clock::now();
        (void)!::write(pty.master(), report, sizeof report);
        while (sub.count("relayboard/bench/key") == 0 && microsSince(sent) < 1e6)
            std::this_thread::yield();
        const auto got = sub.take("relayboard/bench/key");
        if (!got.empty())
            toSubscriber.push_back(
                std::chrono::duration<double, std::micro>(got.front().at - sent).count());
        std::this_thread::sleep_for(spacing);
    }

    // CPU at line rate: the bridge and relayctl watch on the same stream, in turn, three rounds
    // each (a wake-up-bound figure on a virtual machine varies from run to run: the medians).
    constexpr int rate = 192;
    constexpr int rounds = 3;
    RawPty watchPty;
    // Consumes whatever relayctl writes on its line, so the watch pty never fills up.
    LineReader drain(watchPty.master());
    const pid_t watch
        = spawn({relayctlPath, "--device", watchPty.slavePath().toStdString(), "watch"}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<double> bridgeCpu, watchCpu;
    int sentReports = 0;
    size_t delivered = 0;
    // The bridge and the watch run in turn and never together, so neither one's load skews the
    // other's figure. The 500 ms pause lets each process finish the tail of the stream before its
    // CPU time is read.
    for (int round = 0; round < rounds; ++round) {
        sub.clear();
        double before = cpuSeconds(bridge);
        sentReports += paceReports(pty.master(), rate, cpuSecondsPerRun);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bridgeCpu.push_back(cpuSeconds(bridge) - before);
        // Clearing at the top of each round makes this count only that round's key messages.
        // Summed over rounds, it is set against sentReports.
        delivered += sub.count("relayboard/bench/key");
        before = cpuSeconds(watch);
        paceReports(watchPty.master(), rate, cpuSecondsPerRun);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        watchCpu.push_back(cpuSeconds(watch) - before);
    }
    stop(bridge);
    stop(watch);
    // With three rounds, the 50th percentile is the middle value.
    const double bridgeMedian = percentile(bridgeCpu, 50), watchMedian = percentile(watchCpu, 50);

    std::printf("relay-mqtt on mosquitto, loopback, %d samples each, %ld ms apart\n", samples,
                long(spacing.count()));
    std::printf("ratios first:\n");
    printLatency("publish -> command byte on the line", toWire, brokerLatency);
    printLatency("key report on the line -> subscriber", toSubscriber, brokerLatency);
    printLatency("interlocked switch-over -> its byte", switchOver, brokerLatency);
    printLatency("  a plain command beside it", plainBeside, brokerLatency);
    std::printf("  %-34s p50 %7.3f ms  p99 %7.3f ms\n", "broker alone, client -> client",
                percentile(brokerLatency, 50) / 1000, percentile(brokerLatency, 99) / 1000);
    std::printf("  CPU at %d key reports/s, %d s, median of %d: relay-mqtt %.2f s, relayctl watch"
                " %.2f s: %.2fx (%zu of %d delivered)\n",
                rate, cpuSecondsPerRun, rounds, bridgeMedian, watchMedian,
                watchMedian > 0 ? bridgeMedian / watchMedian : 0.0, delivered, sentReports);
    mosquitto_lib_cleanup();
    return 0;
}
