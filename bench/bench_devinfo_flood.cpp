// Responsiveness of the operator window under a device information flood: a sender
// floods UDP port 10000 as fast as it can for 5 s with device information datagrams,
// half of them valid answers (each with its own frame count and a name with a line
// break in it), the others too short or with a wrong magic. The whole window runs on
// Qt's offscreen platform, shown, with both of its receivers on their fixed ports.
//
// Reports: the worst gap between two ticks of a 10 ms timer on the window's thread
// outside the machine's CPU stalls (target: at most 100 ms; floodwatch.h tells how the
// stalls are set apart), the same gap as measured beside the longest stall, the
// datagrams sent a second, the valid answers the receiver took in against those sent,
// and how long after the flood the panel takes to show one last answer (sent every
// millisecond until it is shown).
//
// The ports must be free: the window binds them as the station does, and the flood
// goes to whoever holds port 10000.
//
// Usage: bench_devinfo_flood [--smoke] [seconds]   (default 5 s; smoke 1 s)

#include "benchsupport.h"
#include "floodwatch.h"

#include "MainWindow.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>

namespace {

const char *const GROUP = "8 device information flood";
constexpr int TICK_MS = 10;
constexpr int FLOOD_SET = 1024;
constexpr qint64 SHOW_WAIT_MS = 5000;

// A 132-byte answer, as the platform sends it.
QByteArray answer(quint32 total_frames, const QByteArray &name)
{
    DeviceRecord record = testsupport::camera_record();
    record.device_name = name;
    record.total_frames = total_frames;
    return encode_device_record(record);
}

// Valid answers and datagrams the receiver drops, in turns.
std::vector<QByteArray> flood_datagrams()
{
    std::vector<QByteArray> datagrams;
    for (quint32 i = 0; i < FLOOD_SET; ++i) {
        QByteArray d = answer(i, "Flood\nFPS: 999 " + QByteArray::number(i));
        if (i % 4 == 1)
            d.chop(1);
        else if (i % 4 == 3)
            d[0] = char(0x56);
        datagrams.push_back(d);
    }
    return datagrams;
}

bool port_is_free(quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::AnyIPv4, port, QUdpSocket::DontShareAddress);
}

QLabel *device_panel(const QWidget &window)
{
    for (QGroupBox *group : window.findChildren<QGroupBox *>()) {
        if (group->title() == QStringLiteral("设备信息"))
            return group->findChild<QLabel *>();
    }
    return nullptr;
}

// Runs the event loop until `done` holds or `limit_ms` have passed; the time it took, in ms.
double run_until(const std::function<bool()> &done, qint64 limit_ms)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > limit_ms)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    const BenchArgs args = parse_bench_args(argc, argv);
    install_quiet_log();
    const double seconds = args.smoke ? 1.0 : args.rest.isEmpty() ? 5.0 : args.rest.first().toDouble();
    if (!port_is_free(VIDEO_PORT) || !port_is_free(DEVICE_INFO_PORT)) {
        std::fprintf(stderr, "ports %u and %u must be free\n", VIDEO_PORT, DEVICE_INFO_PORT);
        return 1;
    }
    // The window's recorder keeps its folder in the working folder.
    QTemporaryDir work;
    QDir::setCurrent(work.path());

    MainWindow window;
    window.show();
    QLabel *panel = device_panel(window);
    auto *receiver = window.findChild<DeviceInfoReceiver *>();
    if (!panel || !receiver) {
        std::fprintf(stderr, "the window has no device information panel or receiver\n");
        return 1;
    }
    uint64_t taken = 0;
    QObject::connect(receiver, &DeviceInfoReceiver::deviceInfoReceived, [&] { ++taken; });
    std::vector<double> ticks;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] { ticks.push_back(wall_s()); });
    tick.start(TICK_MS);
    run_until([] { return false; }, 200); // the window is laid out and painted once

    StallWatch stall_watch;
    uint64_t sent = 0;
    double from = 0;
    double to = 0;
    {
        Flooder flood(flood_datagrams(), DEVICE_INFO_PORT, seconds);
        run_until([&] { return flood.done(); }, qint64(seconds * 1000) + SHOW_WAIT_MS);
        sent = flood.sent();
        from = flood.start_s();
        to = flood.end_s();
    }
    stall_watch.stop();

    // One last answer after the flood: the panel must end up showing it. The socket may
    // still be full of the flood and drop it, so it is sent again until it is shown.
    QUdpSocket platform;
    const auto shows_last = [&] { return panel->text().contains(QStringLiteral("总帧: 4242")); };
    const double show_ms = run_until(
        [&] {
            platform.writeDatagram(answer(4242, "last"), QHostAddress::LocalHost, DEVICE_INFO_PORT);
            return shows_last();
        },
        SHOW_WAIT_MS);

    const std::vector<StallWatch::Stall> &stalls = stall_watch.stalls();
    const double window_s = to - from;
    print_row(ratio_row(GROUP, "device datagrams sent a second", double(sent) / window_s,
                        "seen when the window froze for 3.05 s", 164000, "1/s", 0));
    print_row(ratio_row(GROUP, "valid answers taken in", double(taken), "valid answers sent", double(sent) / 2,
                        "answers", 0));
    print_row(ratio_row(GROUP, "worst gap of a 10 ms timer on the window's thread", worst_gap(ticks, from, to) * 1e3,
                        "longest CPU stall of the machine", longest_stall(stalls, from, to) * 1e3, "ms", 0));
    const double own_worst_ms = worst_gap_outside(ticks, from, to, stalls) * 1e3;
    print_row(Row{GROUP, "window's worst response outside those stalls", own_worst_ms, "timer period", TICK_MS,
                  "ms", "<= 100 ms", own_worst_ms <= 100 ? 1 : 0});
    print_row(ratio_row(GROUP, "99th percentile gap of that timer", percentile(gaps_between(ticks, from, to), 0.99) * 1e3,
                        "timer period", TICK_MS, "ms", 0));
    print_row(Row{GROUP, "one answer after the flood shown on the panel", show_ms, "timer period", TICK_MS, "ms",
                  "shown", shows_last() ? 1 : 0});
    return 0;
}
