// The station under floods. A GroundReceiver in the main thread takes in, from a second
// sender, datagrams sent as fast as a thread can send them, mostly while the platform
// simulator streams valid 640x480 JPEG frames at 30 fps to the same port.
//
// Junk (random bytes and lengths, no valid magic), 5 s: statistics reports seen during
// the flood (target: one a second), the worst gap between two ticks of a 10 ms timer on
// the receiver's thread (target: at most 50 ms) beside the longest turn of a bare
// recvmmsg loop under the same flood, valid frames decoded against frames sent, and how
// many datagrams the socket had to drop because the station could not take them in fast
// enough.
//
// Frames that never complete (total_chunks 65535, a new frame id in every datagram):
// full-size chunks, 50-byte datagrams without payload, and both in turn, 10 s each. The
// peak resident memory of the process (the station, the simulator and the flood thread
// with its few buffers) against its resident memory before any datagram (target: at most
// 100 MiB more), the timer's worst gap (target: at most 100 ms) against its worst gap
// with the valid stream alone, the valid frames decoded (target: at least 90% of those
// sent), and the share of the flood the socket drops beside the share a bare recvmmsg
// loop drops under the same flood alone (what the machine itself cannot take in while
// the flood keeps one of its CPUs busy). From here on the station logs with Qt's own message handler into a file
// in place of its standard error, as it logs in the field.
//
// Datagrams with a bad chunk index or a bad length, alone, 5 s: the lines and bytes the
// station's log takes per second, against those of the valid stream alone. Each of the
// two warnings is bounded at 20 lines a second, plus one line a second saying how many
// were left out: at most 42 lines a second, 2 more for a window that cuts a second short
// at either end, and lines of at most 100 bytes (the longest, a bad length, is 74 with
// every number at its widest).
//
// This machine is a virtual one on a shared host, which at times holds a CPU back for
// some 100 ms while both run flat out (the flood itself keeps one busy). Idle threads,
// one pinned to each CPU, see those stalls as late wake-ups; the timer's worst gap is
// given both as measured and outside those stalls, and the target is judged on the
// latter, which is what the station's own loop decides.
//
// Usage: bench_flood [--smoke] [seconds]   (junk flood 5 s by default; smoke 1 s each)

#include "benchsupport.h"
#include "floodwatch.h"
#include "simsender.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const GROUP = "7 flood";
const char *const GROUP_OPENING = "8 flood of frames never complete";
const char *const GROUP_LOG = "9 log under a flood";
constexpr int TICK_MS = 10;
constexpr int SETTLE_MS = 6000;
constexpr double FPS = 30.0;
constexpr double OPENING_FLOOD_S = 10.0;
constexpr double LOG_FLOOD_S = 5.0;
constexpr double BARE_FLOOD_S = 3.0;
// Between floods, the frames the last one left incomplete time out and the sender on
// display has been silent long enough for the next stream to take over.
constexpr int BETWEEN_FLOODS_MS = int(FRAME_TIMEOUT_MS) + 1500;
constexpr double MAX_GROWTH_MIB = 100;
constexpr double MAX_GAP_MS = 100;
constexpr double MIN_DELIVERY = 0.9;
constexpr double MAX_LOG_LINES_PER_S = 2 * (20 + 1) + 2;
constexpr double MAX_LOG_BYTES_PER_S = MAX_LOG_LINES_PER_S * 100;

// Datagrams of random length and content whose first byte is never that of the magic.
std::vector<QByteArray> junk_datagrams()
{
    std::vector<QByteArray> junk;
    quint32 state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int i = 0; i < 1024; ++i) {
        QByteArray d(int(next() % (MAX_PAYLOAD_SIZE + PacketHeader::size())) + 1, Qt::Uninitialized);
        for (char &byte : d)
            byte = char(next());
        d[0] = char(0x00);
        junk.push_back(d);
    }
    return junk;
}

// A flood into a bare loop of poll and recvmmsg, with no stream beside it: the longest
// time between two of its turns is what the machine itself holds any receiver up for, and
// the share of the flood its socket drops is what the machine alone cannot take in.
struct BareRun {
    double longest_turn_s;
    double dropped_share;
};

BareRun bare_run(std::vector<QByteArray> datagrams, bool fresh_ids, double seconds)
{
    BareReceiver bare(MAX_PAYLOAD_SIZE);
    std::vector<double> turns;
    Flooder flood(std::move(datagrams), bare.port(), seconds, fresh_ids);
    bare.serve(
        [&] {
            turns.push_back(wall_s());
            return flood.done();
        },
        [](quint32, size_t) {});
    return {worst_gap(turns, flood.start_s(), flood.end_s()),
            double(socket_drops(bare.port())) / double(std::max<uint64_t>(flood.sent(), 1))};
}

std::vector<Picture> valid_pictures()
{
    std::vector<Picture> pictures;
    for (quint32 seed = 0; seed < 4; ++seed)
        pictures.push_back(Picture{QImage(), to_jpeg(camera_picture(QSize(640, 480), 200 + seed), 85)});
    return pictures;
}

QByteArray chunk_datagram(uint16_t total_chunks, uint16_t chunk_index, int payload)
{
    return testsupport::make_chunk({1, total_chunks, chunk_index}, QByteArray(payload, char(0x5a)));
}

QByteArray full_chunk(uint16_t index)
{
    return chunk_datagram(65535, index, MAX_PAYLOAD_SIZE);
}

QByteArray empty_chunk(uint16_t index)
{
    return chunk_datagram(65535, index, 0);
}

QByteArray bad_index(uint16_t index)
{
    return chunk_datagram(8, uint16_t(8 + index), 100);
}

// A header announcing a full-size payload in front of a short one.
QByteArray bad_length(uint16_t index)
{
    QByteArray datagram = chunk_datagram(8, index % 8, 100);
    const uint16_t announced = MAX_PAYLOAD_SIZE;
    std::memcpy(datagram.data() + offsetof(PacketHeader, data_len), &announced, sizeof announced);
    return datagram;
}

// A flood of datagrams with valid headers, each with a frame id of its own: the even
// datagrams made by `even`, the odd ones by `odd`.
struct FloodShape {
    const char *name;
    QByteArray (*even)(uint16_t index);
    QByteArray (*odd)(uint16_t index);

    std::vector<QByteArray> datagrams() const
    {
        std::vector<QByteArray> all;
        for (uint16_t i = 0; i < 1024; ++i)
            all.push_back(i % 2 == 0 ? even(i) : odd(i));
        return all;
    }
};

// Frames that never complete (total_chunks 65535), each datagram opening a new one.
const FloodShape OPENING_FLOODS[] = {
    {"full-size chunks", full_chunk, full_chunk},
    {"50-byte chunks", empty_chunk, empty_chunk},
    {"mixed full-size and 50-byte chunks", full_chunk, empty_chunk},
};
// Datagrams the intake refuses with a warning each: a chunk index past the frame's
// chunk count, a length other than the header says.
const FloodShape BAD_DATAGRAMS{"bad index or length", bad_index, bad_length};

// A field of /proc/self/status (VmRSS: resident memory now; VmHWM: its peak) in MiB.
double status_mib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Starts VmHWM afresh from the resident memory now.
void reset_peak_rss()
{
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    if (!clear_refs.open(QIODevice::WriteOnly) || clear_refs.write("5") != 1)
        std::fprintf(stderr, "bench_flood: cannot reset the peak resident memory; peaks are since start\n");
}

// Qt's own message handler, as the station runs with it, writing to a file that takes
// the place of the process's standard error, and the lines and bytes it wrote.
class LogCapture {
public:
    struct Rate {
        double bytes_per_s;
        double lines_per_s;
    };

    LogCapture()
    {
        char path[] = "/tmp/bench_flood_log_XXXXXX";
        fd_ = ::mkstemp(path);
        ::unlink(path);
        ::fcntl(fd_, F_SETFL, O_APPEND);
        std::fflush(stderr);
        saved_stderr_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
        qInstallMessageHandler(nullptr);
    }
    ~LogCapture()
    {
        install_quiet_log();
        std::fflush(stderr);
        ::dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
        ::close(fd_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void restart()
    {
        std::fflush(stderr);
        if (::ftruncate(fd_, 0) != 0)
            std::perror("bench_flood: log file");
        start_s_ = wall_s();
    }
    // What was written since restart, per second.
    Rate rate() const
    {
        std::fflush(stderr);
        const double seconds = wall_s() - start_s_;
        struct stat info{};
        ::fstat(fd_, &info);
        std::vector<char> text(size_t(info.st_size));
        const ssize_t got = ::pread(fd_, text.data(), text.size(), 0);
        const auto lines = std::count(text.begin(), text.begin() + std::max<ssize_t>(got, 0), '\n');
        return {double(text.size()) / seconds, double(lines) / seconds};
    }

private:
    int fd_ = -1;
    int saved_stderr_ = -1;
    double start_s_ = 0;
};

// The receiver in the main thread and what the benchmark watches of it: the ticks of a
// 10 ms timer on its thread, its statistics reports and the frames it decodes.
struct Watched {
    const quint16 port = free_udp_port();
    GroundReceiver rx{nullptr, port};
    std::vector<double> ticks;
    std::vector<double> reports;
    uint32_t frames_decoded = 0;
    QTimer tick;

    Watched()
    {
        rx.start();
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] { ticks.push_back(wall_s()); });
        QObject::connect(&rx, &GroundReceiver::statsUpdated, [this] { reports.push_back(wall_s()); });
        QObject::connect(&rx, &GroundReceiver::frameDecoded, [this] { ++frames_decoded; });
        tick.start(TICK_MS);
    }
};

// What one stretch of traffic did: [from, to] is the flood's time (or the stream's, when
// there is no flood).
struct Phase {
    double from = 0;
    double to = 0;
    uint64_t datagrams = 0;
    uint32_t frames_sent = 0;
    uint32_t frames_decoded = 0;
    std::vector<StallWatch::Stall> stalls;
};

// The valid stream (with `stream`) and a flood of `flood` (unless empty) at once for
// `seconds`, and one more second for stragglers.
Phase run_phase(Watched &watched, double seconds, const std::vector<Picture> *stream,
                std::vector<QByteArray> flood, bool fresh_ids)
{
    Phase phase;
    StallWatch stall_watch;
    std::unique_ptr<SimSender> valid;
    if (stream != nullptr) {
        SimOptions options;
        options.host = QHostAddress(QHostAddress::LocalHost);
        options.port = watched.port;
        options.size = QSize(640, 480);
        options.fps = FPS;
        options.duration_s = seconds;
        valid = std::make_unique<SimSender>(options, *stream);
        valid->start();
    }
    const uint32_t decoded_before = watched.frames_decoded;
    phase.from = wall_s();
    phase.to = phase.from + seconds;
    std::unique_ptr<Flooder> flooder;
    if (!flood.empty())
        flooder = std::make_unique<Flooder>(std::move(flood), watched.port, seconds, fresh_ids);

    QEventLoop loop;
    QTimer watch;
    QElapsedTimer since_done;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if ((flooder && !flooder->done()) || (valid && !valid->finished()) || wall_s() < phase.to)
            return;
        if (!since_done.isValid())
            since_done.start();
        if (since_done.elapsed() > 1000)
            loop.quit();
    });
    watch.start(100);
    loop.exec();
    stall_watch.stop();

    if (flooder) {
        phase.from = flooder->start_s();
        phase.to = flooder->end_s();
        phase.datagrams = flooder->sent();
    }
    phase.frames_sent = valid ? valid->frames_sent() : 0;
    phase.frames_decoded = watched.frames_decoded - decoded_before;
    phase.stalls = stall_watch.stalls();
    return phase;
}

void wait_ms(int ms)
{
    QEventLoop pause;
    QTimer::singleShot(ms, &pause, &QEventLoop::quit);
    pause.exec();
}

double own_worst_gap_ms(const Watched &watched, const Phase &phase)
{
    return worst_gap_outside(watched.ticks, phase.from, phase.to, phase.stalls) * 1e3;
}

std::string thousands(uint64_t datagrams)
{
    return std::to_string(datagrams / 1000) + "k datagrams";
}

// The first flood: random junk, judged against a bare receive loop under the same junk.
void junk_rows(Watched &watched, double seconds, double bare_turn_ms, const std::vector<Picture> &pictures)
{
    const Phase phase = run_phase(watched, seconds, &pictures, junk_datagrams(), false);
    const double window = phase.to - phase.from;
    // One a second: no interval between two reports (or the flood's edges) much over 1 s.
    const double report_gap = worst_gap(watched.reports, phase.from, phase.to);
    print_row(Row{GROUP, "statistics reports during the flood", double(count_between(watched.reports, phase.from, phase.to)),
                  "seconds of flood", window, "", "1 a second", report_gap <= 1.5 ? 1 : 0});
    print_row(ratio_row(GROUP, "longest interval between statistics reports", report_gap * 1e3, "report period",
                        1000, "ms", 0));
    print_row(ratio_row(GROUP, "worst gap of a 10 ms timer on the receiver's thread",
                        worst_gap(watched.ticks, phase.from, phase.to) * 1e3,
                        "longest turn of a bare recvmmsg loop, same flood", bare_turn_ms, "ms", 0));
    print_row(ratio_row(GROUP, "longest CPU stall of the machine (idle pinned threads woken late)",
                        longest_stall(phase.stalls, phase.from, phase.to) * 1e3, "timer period", TICK_MS, "ms", 0));
    const double own_worst_ms = own_worst_gap_ms(watched, phase);
    print_row(Row{GROUP, "worst gap of that timer outside those stalls", own_worst_ms, "timer period", TICK_MS,
                  "ms", "<= 50 ms", own_worst_ms <= 50 ? 1 : 0});
    print_row(ratio_row(GROUP, "99th percentile gap of that timer",
                        percentile(gaps_between(watched.ticks, phase.from, phase.to), 0.99) * 1e3, "timer period",
                        TICK_MS, "ms", 0));
    print_row(ratio_row(GROUP, "valid 640x480 JPEG frames decoded", double(phase.frames_decoded), "frames sent",
                        double(phase.frames_sent), "frames", 0));
    print_row(ratio_row(GROUP, "datagrams dropped by the socket", double(socket_drops(watched.port)),
                        "junk datagrams sent", double(phase.datagrams), "datagrams", 0));
}

// Floods that open frames without end, each after the frames of the last one have timed
// out: memory, responsiveness and the valid stream's delivery.
void opening_rows(Watched &watched, double seconds, int between_ms, double idle_mib, const Phase &quiet,
                  const std::vector<Picture> &pictures)
{
    const double quiet_worst_ms = own_worst_gap_ms(watched, quiet);
    for (const FloodShape &shape : OPENING_FLOODS) {
        // The bare loop runs on a thread of its own while the frames of the last flood time out.
        double bare_dropped = 0;
        std::thread bare([&] { bare_dropped = bare_run(shape.datagrams(), true, std::min(seconds, BARE_FLOOD_S)).dropped_share; });
        wait_ms(between_ms);
        bare.join();
        reset_peak_rss();
        const long drops_before = socket_drops(watched.port);
        const Phase phase = run_phase(watched, seconds, &pictures, shape.datagrams(), true);
        const double peak_mib = status_mib("VmHWM:");
        const std::string name = std::string(shape.name) + " (" + thousands(phase.datagrams) + ")";
        print_row(with_target(ratio_row(GROUP_OPENING, name + ": peak resident memory", peak_mib,
                                        "idle, before any datagram", idle_mib, "MiB", 0),
                              "<= idle + " + number_text(MAX_GROWTH_MIB) + " MiB",
                              peak_mib <= idle_mib + MAX_GROWTH_MIB));
        const double own_worst_ms = own_worst_gap_ms(watched, phase);
        print_row(with_target(ratio_row(GROUP_OPENING, name + ": worst gap of the 10 ms timer outside CPU stalls",
                                        own_worst_ms, "same, valid stream alone", quiet_worst_ms, "ms", 0),
                              "<= " + number_text(MAX_GAP_MS) + " ms", own_worst_ms <= MAX_GAP_MS));
        print_row(ratio_row(GROUP_OPENING, name + ": longest CPU stall of the machine",
                            longest_stall(phase.stalls, phase.from, phase.to) * 1e3, "timer period", TICK_MS, "ms", 0));
        print_row(with_target(ratio_row(GROUP_OPENING, name + ": valid 640x480 JPEG frames decoded",
                                        double(phase.frames_decoded), "frames sent", double(phase.frames_sent),
                                        "frames", 0),
                              ">= " + number_text(MIN_DELIVERY) + "x",
                              phase.frames_decoded >= MIN_DELIVERY * phase.frames_sent));
        const double dropped = double(socket_drops(watched.port) - drops_before);
        print_row(ratio_row(GROUP_OPENING, name + ": share of datagrams dropped by the socket",
                            dropped / double(std::max<uint64_t>(phase.datagrams, 1)) * 100,
                            "bare recvmmsg loop, same flood alone", bare_dropped * 100, "%", 0));
    }
}

// What the station's log writes under a flood of refused datagrams, against a normal
// stream's log.
void log_rows(const LogCapture::Rate &normal, const LogCapture::Rate &flood, uint64_t datagrams)
{
    const std::string name = std::string(BAD_DATAGRAMS.name) + " flood (" + thousands(datagrams) + ")";
    print_row(with_target(ratio_row(GROUP_LOG, name + ": log lines per second", flood.lines_per_s,
                                    "normal 30 fps stream", normal.lines_per_s, "lines/s", 0),
                          "<= " + number_text(MAX_LOG_LINES_PER_S), flood.lines_per_s <= MAX_LOG_LINES_PER_S));
    print_row(with_target(ratio_row(GROUP_LOG, name + ": log bytes per second", flood.bytes_per_s,
                                    "normal 30 fps stream", normal.bytes_per_s, "B/s", 0),
                          "<= " + number_text(MAX_LOG_BYTES_PER_S) + " B/s",
                          flood.bytes_per_s <= MAX_LOG_BYTES_PER_S));
}

} // namespace

int main(int argc, char **argv)
{
    // The station's log goes to its standard error, as from a terminal, even where Qt
    // would send it to the system journal.
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    install_quiet_log();
    const double seconds = args.smoke ? 1.0 : args.rest.isEmpty() ? 5.0 : args.rest.first().toDouble();
    const double opening_s = args.smoke ? 1.0 : OPENING_FLOOD_S;
    const double log_s = args.smoke ? 1.0 : LOG_FLOOD_S;
    const int between_ms = args.smoke ? 0 : BETWEEN_FLOODS_MS;

    const std::vector<Picture> pictures = valid_pictures();
    Watched watched;
    const double idle_mib = status_mib("VmRSS:");
    // The bare baseline runs on a thread of its own while the receiver's one-second timer
    // settles on its beat. Qt's coarse timers move their ticks to a half-second boundary,
    // up to 50 ms earlier a tick, and a tick that comes less than 1000 ms after the last
    // report reports nothing: the first seconds after start say nothing about the flood.
    double bare_turn_ms = 0;
    std::thread baseline([&] { bare_turn_ms = bare_run(junk_datagrams(), false, seconds).longest_turn_s * 1e3; });
    wait_ms(args.smoke ? 0 : SETTLE_MS);
    baseline.join();
    junk_rows(watched, seconds, bare_turn_ms, pictures);

    // From here on the station logs as it does in the field.
    LogCapture log;
    log.restart();
    const Phase quiet = run_phase(watched, log_s, &pictures, {}, false);
    const LogCapture::Rate normal = log.rate();
    opening_rows(watched, opening_s, between_ms, idle_mib, quiet, pictures);
    wait_ms(between_ms);
    log.restart();
    const Phase bad = run_phase(watched, log_s, nullptr, BAD_DATAGRAMS.datagrams(), true);
    const LogCapture::Rate flood = log.rate();
    log_rows(normal, flood, bad.datagrams);
    return 0;
}
