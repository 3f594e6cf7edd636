// What the benchmark programs share: CPU clocks and best-of-N timing, the result rows that
// bench.sh gathers into one table, callgrind instruction counts, and the frames and
// datagrams that every benchmark feeds the station.
//
// Machines here are shared: absolute times move from run to run, so every figure is
// printed beside a baseline measured in the same run on the same bytes, and the ratio is
// what to compare.

#ifndef VARELON_BENCH_BENCHSUPPORT_H
#define VARELON_BENCH_BENCHSUPPORT_H

#include "ChunkCheck.h"
#include "FrameDecoder.h"
#include "FrameTable.h"
#include "GroundReceiver.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The station's intake without its socket: the datagram checks, the frame table and the
// decoding of every frame it completes.
struct Intake {
    ChunkCheck check;
    FrameTable table{[](FrameBuffer &frame) { decode_frame(frame); }};

    void feed(const QByteArray &datagram, SenderId sender = make_sender_id(0x7f000001, 40000))
    {
        const auto *data = reinterpret_cast<const uint8_t *>(datagram.constData());
        PacketHeader header;
        if (check.passes(data, size_t(datagram.size()), header))
            table.add(sender, header, data + PacketHeader::size(), 0);
    }
};

// A UDP port on 127.0.0.1 that was free a moment ago, for a receiver to bind.
quint16 free_udp_port();

// Command line shared by all benchmark programs.
struct BenchArgs {
    bool smoke = false;     // a few seconds, small inputs, no targets asserted
    bool callgrind = false; // the run under callgrind that bench programs start themselves
    QStringList rest;       // anything else, for the program's own options
};
BenchArgs parse_bench_args(int argc, char **argv);

double thread_cpu_s();
double process_cpu_s();
double wall_s();
// Keeps the calling thread (and the threads it starts from then on) on one CPU.
void pin_current_thread(unsigned int cpu);

// Two measurements taken in turns, so that a burst of load elsewhere on the machine hits
// both alike; `keep` chooses which of each is kept (std::min: the best; std::max: the
// worst).
struct PairTiming {
    double first = 1e300;
    double second = 1e300;
};
template <typename First, typename Second>
PairTiming pair_of_timings(int rounds, const double &(*keep)(const double &, const double &), PairTiming kept,
                           First first, Second second, double (*clock)())
{
    for (int round = 0; round < rounds; ++round) {
        double start = clock();
        first();
        kept.first = keep(kept.first, clock() - start);
        start = clock();
        second();
        kept.second = keep(kept.second, clock() - start);
    }
    return kept;
}
template <typename First, typename Second>
PairTiming best_of_pair(int rounds, First first, Second second, double (*clock)() = thread_cpu_s)
{
    return pair_of_timings(rounds, &std::min<double>, PairTiming{}, first, second, clock);
}
template <typename First, typename Second>
PairTiming worst_of_pair(int rounds, First first, Second second, double (*clock)() = thread_cpu_s)
{
    return pair_of_timings(rounds, &std::max<double>, PairTiming{0, 0}, first, second, clock);
}

// One line of the table: a figure, the baseline it is compared with, their ratio and,
// where the benchmark has one, the target and whether it holds.
struct Row {
    std::string group;
    std::string figure;
    double value = 0;
    std::string baseline;
    double base = 0;
    std::string unit;
    std::string target; // e.g. "<= 2x"; empty when there is none
    int holds = -1;     // 1 holds, 0 missed, -1 no target
};
void print_row(const Row &row);
// A figure with three significant digits, as the table shows it.
std::string number_text(double v);
// A row whose target is an upper bound on value / base.
Row ratio_row(std::string group, std::string figure, double value, std::string baseline, double base,
              std::string unit, double max_ratio);
// The row with a target of its own (an absolute bound, a floor) and whether it holds.
Row with_target(Row row, std::string target, bool holds);

// Under callgrind (started with --collect-atstart=no), counts the instructions of `work`
// alone and writes them out under `label`; outside callgrind it just runs `work`.
void count_instructions(const char *label, void (*work)(void *), void *context);
template <typename Work>
void count_instructions(const char *label, Work &&work)
{
    count_instructions(label, [](void *w) { (*static_cast<Work *>(w))(); }, &work);
}
// Runs this program again under callgrind with `arguments` (plus --callgrind) and returns
// the instruction counts by label; empty when valgrind is not installed or the run failed.
std::map<std::string, double> callgrind_counts(const QStringList &arguments);

// A deterministic picture with the detail of a camera image (gradients, edges, sensor
// noise), so that JPEG sizes and decode times are those of real video, not of flat bars.
QImage camera_picture(const QSize &size, quint32 seed);
QByteArray to_jpeg(const QImage &image, int quality);
// Raw YUYV 4:2:2 as the platform sends it (the simulator's packing).
QByteArray to_yuyv(const QImage &image);
std::vector<uint8_t> to_vector(const QByteArray &bytes);

// The datagrams of one frame as the platform cuts it (the simulator's packetizer).
std::vector<QByteArray> frame_datagrams(const QByteArray &payload, quint32 frame_id);

// Sends the datagrams to 127.0.0.1:port in one burst, so that they wait in the queue of
// the receiving socket; from a new sender port every time.
void fill(quint16 port, const std::vector<QByteArray> &datagrams);

// A socket that sends bursts as fill() does, all from one sender port, as a platform's
// come: the station sets aside the frames of a second sender while the first keeps
// sending.
class LoopbackSender {
public:
    explicit LoopbackSender(quint16 port);
    ~LoopbackSender();
    LoopbackSender(const LoopbackSender &) = delete;
    LoopbackSender &operator=(const LoopbackSender &) = delete;

    void send(const std::vector<QByteArray> &datagrams);

private:
    int fd_;
};

// The floor of the intake: a plain socket with the receive buffer the station asks for,
// drained by batches of recvmmsg, each payload copied into its place in one frame buffer
// (chunks of MAX_PAYLOAD_SIZE bytes, as the platform cuts frames).
class BareReceiver {
public:
    explicit BareReceiver(size_t frame_bytes);
    ~BareReceiver();
    BareReceiver(const BareReceiver &) = delete;
    BareReceiver &operator=(const BareReceiver &) = delete;

    quint16 port() const;
    // Returns once `count` datagrams waiting in the socket have been taken in.
    void drain(size_t count);
    // Takes in a live stream, waiting for datagrams with poll, until `done` says so.
    // Frames arrive whole and in order on loopback: the last chunk of a frame calls
    // `on_frame` with the frame's id and byte count, its bytes in frame().
    void serve(const std::function<bool()> &done, const std::function<void(quint32, size_t)> &on_frame);
    const uint8_t *frame() const { return frame_.data(); }
    const std::vector<uint8_t> &frame_buffer() const { return frame_; }

private:
    // One recvmmsg call without waiting; the headers of what it took are in headers_.
    int take_batch();

    int fd_;
    std::vector<uint8_t> storage_;
    std::vector<uint8_t> frame_;
    std::vector<PacketHeader> headers_;
};

// TurboJPEG decoding into a buffer allocated once, in the pixel layout of the station's
// JPEG images (QImage::Format_RGB32 is B, G, R, X in memory).
class TurboDecoder {
public:
    explicit TurboDecoder(const QSize &size);
    ~TurboDecoder();
    TurboDecoder(const TurboDecoder &) = delete;
    TurboDecoder &operator=(const TurboDecoder &) = delete;

    bool decode(const uint8_t *jpeg, size_t size);
    bool decode(const std::vector<uint8_t> &jpeg) { return decode(jpeg.data(), jpeg.size()); }
    const std::vector<uint8_t> &pixels() const { return pixels_; }

private:
    void *handle_;
    QSize size_;
    std::vector<uint8_t> pixels_;
};

// The kernel's count of datagrams dropped at the UDP socket bound to `port` (the drops
// column of /proc/net/udp); -1 when no such socket is listed.
long socket_drops(quint16 port);
// The kernel memory that datagrams waiting at that socket take (their skb truesize).
long socket_queued_bytes(quint16 port);

// The value below which `fraction` of the values lie (0.5: the median); 0 for none.
double percentile(std::vector<double> values, double fraction);

// Discards log lines: the benchmarks measure the formatting of the station's log lines,
// not the terminal they would go to.
void install_quiet_log();

#endif // VARELON_BENCH_BENCHSUPPORT_H
