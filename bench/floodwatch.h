// What the flood benchmarks share: a sender that floods a loopback port from a thread of
// its own, idle threads that notice when the machine holds a CPU back, and the gaps
// between the ticks of a timer on the thread under test.
//
// This machine is a virtual one on a shared host, which at times holds a CPU back for
// some 100 ms while both run flat out (a flood itself keeps one busy). Idle threads,
// one pinned to each CPU, see those stalls as late wake-ups; a timer's worst gap is
// given both as measured and outside those stalls, and targets are judged on the
// latter, which is what the station's own loop decides.

#ifndef VARELON_BENCH_FLOODWATCH_H
#define VARELON_BENCH_FLOODWATCH_H

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Sends the datagrams to 127.0.0.1:port over and over, in batches of sendmmsg, from a
// thread of its own until `seconds` have passed. With `fresh_ids`, every datagram (a
// chunk) carries a frame id of its own: each one opens a new frame at the receiver.
class Flooder {
public:
    Flooder(std::vector<QByteArray> datagrams, quint16 port, double seconds, bool fresh_ids = false);
    ~Flooder();
    Flooder(const Flooder &) = delete;
    Flooder &operator=(const Flooder &) = delete;

    bool done() const { return done_.load(); }
    uint64_t sent() const { return sent_.load(); }
    // Start and end of the flood on the monotonic clock, in seconds; valid once done.
    double start_s() const { return start_s_; }
    double end_s() const { return end_s_; }

private:
    void run(quint16 port, double seconds);

    std::vector<QByteArray> datagrams_;
    bool fresh_ids_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> sent_{0};
    double start_s_ = 0;
    double end_s_ = 0;
    std::thread thread_;
};

// One idle thread pinned to each CPU, each sleeping 1 ms at a time and noting when it
// woke more than 20 ms late.
class StallWatch {
public:
    struct Stall {
        double from;
        double to;
    };

    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch &) = delete;
    StallWatch &operator=(const StallWatch &) = delete;

    void stop();
    // Valid once stopped.
    const std::vector<Stall> &stalls() const { return stalls_; }

private:
    void watch(unsigned int cpu);

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::vector<std::thread> threads_;
};

// The longest interval between successive times inside [from, to], the window's edges
// counted as times.
double worst_gap(std::vector<double> times, double from, double to);
// The intervals between successive times inside [from, to].
std::vector<double> gaps_between(const std::vector<double> &times, double from, double to);
// The longest interval between successive times inside [from, to] that no CPU stall
// overlaps.
double worst_gap_outside(const std::vector<double> &times, double from, double to,
                         const std::vector<StallWatch::Stall> &stalls);
// The longest CPU stall that overlaps [from, to].
double longest_stall(const std::vector<StallWatch::Stall> &stalls, double from, double to);
size_t count_between(const std::vector<double> &times, double from, double to);

#endif // VARELON_BENCH_FLOODWATCH_H
