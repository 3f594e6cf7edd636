/*
 * Floods a loopback UDP port from a sender thread for a fixed time, watches for moments when
 * CPU-pinned threads were held back, and measures gaps between event times with or without those
 * stalls. Flooder starts its thread in the constructor and joins it in the destructor. StallWatch
 * starts one watcher per hardware thread, and stop joins them all, after which no more stalls are
 * added.
 */
#include "floodwatch.h"
#include "protocol.h"

#include "benchsupport.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr double STALL_S = 0.020; // a 1 ms sleep woken this late: the CPU was held back
constexpr size_t SEND_BATCH = 64;

// Open intervals: a stall that ends exactly where the window begins, or begins where it ends, does
// not overlap.
bool overlaps(const StallWatch::Stall &stall, double from, double to)
{
    return stall.from < to && from < stall.to;
}

bool overlaps_stall(double from, double to, const std::vector<StallWatch::Stall> &stalls)
{
    return std::any_of(stalls.begin(), stalls.end(), [&](const StallWatch::Stall &s) { return overlaps(s, from, to); });
}

} // namespace

// The constructor returns while run goes on in thread_; the destructor's join waits for the given
// seconds to pass.
Flooder::Flooder(std::vector<QByteArray> datagrams, quint16 port, double seconds, bool fresh_ids)
    : datagrams_(std::move(datagrams)), fresh_ids_(fresh_ids), thread_([this, port, seconds] { run(port, seconds); })
{
}

Flooder::~Flooder()
{
    thread_.join();
}

void Flooder::run(quint16 port, double seconds)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // Twice over, so that every batch of SEND_BATCH can start anywhere in the set.
    const size_t count = datagrams_.size();
    std::vector<mmsghdr> headers(2 * count);
    std::vector<iovec> iov(2 * count);
    for (size_t i = 0; i < 2 * count; ++i) {
        QByteArray &d = datagrams_[i % count];
        iov[i] = {d.data(), size_t(d.size())};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // The batch is capped by the number of datagrams, so i + batch never passes 2 * count. For
    // example, with 100 datagrams i runs 0, 64, 28, 92..., and the batch at 92 reads 92 to 155
    // straight through the second copy.
    const unsigned int batch = unsigned(std::min(SEND_BATCH, count));
    uint32_t frame_id = 0;
    start_s_ = wall_s();
    for (size_t i = 0; wall_s() - start_s_ < seconds; i = (i + batch) % count) {
        // With fresh_ids_, each datagram in the batch gets the next frame id written into its
        // header bytes before it is sent. Entries j and j + count share the same bytes, so a
        // datagram carries a new id each time it goes out.
        for (size_t j = i; fresh_ids_ && j < i + batch; ++j) {
            ++frame_id;
            std::memcpy(static_cast<char *>(iov[j].iov_base) + offsetof(PacketHeader, frame_id), &frame_id,
                        sizeof frame_id);
        }
        const int n = ::sendmmsg(fd, headers.data() + i, batch, 0);
        // A failed call adds nothing, so sent_ counts only datagrams the kernel accepted.
        sent_ += uint64_t(std::max(n, 0));
    }
    end_s_ = wall_s();
    ::close(fd);
    done_ = true;
}

StallWatch::StallWatch()
{
    // hardware_concurrency can return 0 when the count is unknown, so at least one watcher runs.
    const unsigned int cpus = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned int cpu = 0; cpu < cpus; ++cpu)
        threads_.emplace_back([this, cpu] { watch(cpu); });
}

StallWatch::~StallWatch()
{
    stop();
}

void StallWatch::stop()
{
    stop_ = true;
    // joinable skips threads already joined, so stop before the destructor does no harm.
    for (std::thread &t : threads_) {
        if (t.joinable())
            t.join();
    }
}

// Each watcher sleeps 1 ms at a time on its own CPU. A wake-up more than STALL_S after the
// previous one records the interval from last to now. A wake-up 35 ms after the last is logged as
// a 35 ms stall, while one at 15 ms is not.
void StallWatch::watch(unsigned int cpu)
{
    pin_current_thread(cpu);
    double last = wall_s();
    while (!stop_) {
        usleep(1000);
        const double now = wall_s();
        if (now - last > STALL_S) {
            std::lock_guard<std::mutex> lock(mutex_);
            stalls_.push_back({last, now});
        }
        last = now;
    }
}

// Times are filtered to [from, to] and bracketed by from and to, so the gaps before the first
// event and after the last also count. With no events in the window, the result is to minus from.
// The times must be sorted.
double worst_gap(std::vector<double> times, double from, double to)
{
    times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return t < from || t > to; }),
                times.end());
    times.insert(times.begin(), from);
    times.push_back(to);
    double worst = 0;
    for (size_t i = 1; i < times.size(); ++i)
        worst = std::max(worst, times[i] - times[i - 1]);
    return worst;
}

// Unlike worst_gap, only gaps between two consecutive events that both lie in the window count.
// The edges of the window add nothing, and the times must be in order.
std::vector<double> gaps_between(const std::vector<double> &times, double from, double to)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i - 1] >= from && times[i] <= to)
            gaps.push_back(times[i] - times[i - 1]);
    }
    return gaps;
}

// Leaves out any gap that overlaps a recorded stall, so a gap lengthened by a stall does not set
// the worst.
double worst_gap_outside(const std::vector<double> &times, double from, double to,
                         const std::vector<StallWatch::Stall> &stalls)
{
    double worst = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i - 1] >= from && times[i] <= to && !overlaps_stall(times[i - 1], times[i], stalls))
            worst = std::max(worst, times[i] - times[i - 1]);
    }
    return worst;
}

// A stall that only partly overlaps the window still counts at its full length.
double longest_stall(const std::vector<StallWatch::Stall> &stalls, double from, double to)
{
    double longest = 0;
    for (const StallWatch::Stall &s : stalls) {
        if (overlaps(s, from, to))
            longest = std::max(longest, s.to - s.from);
    }
    return longest;
}

size_t count_between(const std::vector<double> &times, double from, double to)
{
    // Both ends of the window are inclusive.
    return size_t(std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t <= to; }));
}
