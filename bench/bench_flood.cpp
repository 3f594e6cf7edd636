// Responsiveness under a flood: while the platform simulator streams valid 640x480 JPEG
// frames at 30 fps, a second sender floods the same port with junk datagrams (random
// bytes and lengths, no valid magic) as fast as it can for 5 s. A GroundReceiver in the
// main thread takes both in.
//
// Reports: statistics reports seen during the flood (target: one a second), the worst
// gap between two ticks of a 10 ms timer on the receiver's thread (target: at most
// 50 ms) beside the longest turn of a bare recvmmsg loop under the same flood, valid
// frames decoded against frames sent, and how many datagrams the socket had to drop
// because the station could not take them in fast enough.
//
// The machine's own CPU stalls are set apart as floodwatch.h describes; the target is
// judged outside them.
//
// Usage: bench_flood [--smoke] [seconds]   (default 5 s; smoke 1 s)

#include "benchsupport.h"
#include "floodwatch.h"
#include "simsender.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <thread>

namespace {

const char *const GROUP = "7 flood";
constexpr int TICK_MS = 10;
constexpr int SETTLE_MS = 6000;
constexpr double FPS = 30.0;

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

// The same flood into a bare loop of poll and recvmmsg: the longest time between two of
// its turns is what the machine itself holds any receiver up for.
double bare_longest_turn(double seconds)
{
    BareReceiver bare(MAX_PAYLOAD_SIZE);
    std::vector<double> turns;
    Flooder flood(junk_datagrams(), bare.port(), seconds);
    bare.serve(
        [&] {
            turns.push_back(wall_s());
            return flood.done();
        },
        [](quint32, size_t) {});
    return worst_gap(turns, flood.start_s(), flood.end_s());
}

std::vector<Picture> valid_pictures()
{
    std::vector<Picture> pictures;
    for (quint32 seed = 0; seed < 4; ++seed)
        pictures.push_back(Picture{QImage(), to_jpeg(camera_picture(QSize(640, 480), 200 + seed), 85)});
    return pictures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    install_quiet_log();
    const double seconds = args.smoke ? 1.0 : args.rest.isEmpty() ? 5.0 : args.rest.first().toDouble();

    const quint16 port = free_udp_port();
    GroundReceiver rx(nullptr, port);
    rx.start();
    std::vector<double> ticks;
    std::vector<double> reports;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] { ticks.push_back(wall_s()); });
    QObject::connect(&rx, &GroundReceiver::statsUpdated, [&] { reports.push_back(wall_s()); });
    uint32_t frames_decoded = 0;
    QObject::connect(&rx, &GroundReceiver::frameDecoded, [&] { ++frames_decoded; });

    SimOptions options;
    options.host = QHostAddress(QHostAddress::LocalHost);
    options.port = port;
    options.size = QSize(640, 480);
    options.fps = FPS;
    options.duration_s = seconds;
    SimSender valid(options, valid_pictures());
    tick.start(TICK_MS);
    // The bare baseline runs on a thread of its own while the receiver's one-second timer
    // settles on its beat. Qt's coarse timers move their ticks to a half-second boundary,
    // up to 50 ms earlier a tick, and a tick that comes less than 1000 ms after the last
    // report reports nothing: the first seconds after start say nothing about the flood.
    double bare_turn_ms = 0;
    std::thread baseline([&] { bare_turn_ms = bare_longest_turn(seconds) * 1e3; });
    QEventLoop settle;
    QTimer::singleShot(args.smoke ? 0 : SETTLE_MS, &settle, &QEventLoop::quit);
    settle.exec();
    baseline.join();
    StallWatch stall_watch;
    valid.start();
    Flooder flood(junk_datagrams(), port, seconds);

    // Runs until the flood and the stream are over, and one more second for stragglers.
    QEventLoop loop;
    QTimer watch;
    QElapsedTimer since_done;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!flood.done() || !valid.finished())
            return;
        if (!since_done.isValid())
            since_done.start();
        if (since_done.elapsed() > 1000)
            loop.quit();
    });
    watch.start(100);
    loop.exec();
    stall_watch.stop();

    const double from = flood.start_s();
    const double to = flood.end_s();
    const double window = to - from;
    // One a second: no interval between two reports (or the flood's edges) much over 1 s.
    const double report_gap = worst_gap(reports, from, to);
    print_row(Row{GROUP, "statistics reports during the flood", double(count_between(reports, from, to)),
                  "seconds of flood", window, "", "1 a second", report_gap <= 1.5 ? 1 : 0});
    print_row(ratio_row(GROUP, "longest interval between statistics reports", report_gap * 1e3, "report period",
                        1000, "ms", 0));
    const std::vector<StallWatch::Stall> &stalls = stall_watch.stalls();
    print_row(ratio_row(GROUP, "worst gap of a 10 ms timer on the receiver's thread", worst_gap(ticks, from, to) * 1e3,
                        "longest turn of a bare recvmmsg loop, same flood", bare_turn_ms, "ms", 0));
    print_row(ratio_row(GROUP, "longest CPU stall of the machine (idle pinned threads woken late)",
                        longest_stall(stalls, from, to) * 1e3, "timer period", TICK_MS, "ms", 0));
    const double own_worst_ms = worst_gap_outside(ticks, from, to, stalls) * 1e3;
    print_row(Row{GROUP, "worst gap of that timer outside those stalls", own_worst_ms, "timer period", TICK_MS,
                  "ms", "<= 50 ms", own_worst_ms <= 50 ? 1 : 0});
    print_row(ratio_row(GROUP, "99th percentile gap of that timer", percentile(gaps_between(ticks, from, to), 0.99) * 1e3,
                        "timer period", TICK_MS, "ms", 0));
    print_row(ratio_row(GROUP, "valid 640x480 JPEG frames decoded", double(frames_decoded), "frames sent",
                        double(valid.frames_sent()), "frames", 0));
    print_row(ratio_row(GROUP, "datagrams dropped by the socket", double(socket_drops(port)),
                        "junk datagrams sent", double(flood.sent()), "datagrams", 0));
    return 0;
}
