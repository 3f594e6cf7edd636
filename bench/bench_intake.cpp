// Intake: what one video datagram costs the receiver.
//
// Reassembly scaling: frames of 100, 1,000 and 3,000 chunks fed straight into the
// intake; the cost per datagram must not grow with the frame (3,000-chunk frames within
// 1.2x of 100-chunk frames), in CPU time and in callgrind instructions.
//
// Socket path: datagrams waiting in a real loopback socket, drained by the receiver
// through the Qt event loop as in the station until it has decoded every frame, against
// a bare recvmmsg loop that copies the same datagrams into a frame buffer and then
// decodes that buffer once per frame with the station's JPEG decoder (target: at most
// 1.3x). The decode is in both, equally: the station hands each complete frame to it
// within the intake, and leaving it in the bare loop too keeps the ratio a measure of
// what reading, checking and filing a datagram costs. The system calls per datagram of
// both are counted with strace.
//
// Every frame carries a 16x16 JPEG in its first chunk (the decoder stops at its end
// marker), so completing a frame costs the same whatever its size.
//
// Usage: bench_intake [--smoke] [reassembly] [socket]

#include "DatagramReader.h"
#include "FrameMemory.h"
#include "benchsupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Chunks of a frame on the socket path: a 1080p JPEG frame is some 250 datagrams.
constexpr int SOCKET_FRAME_CHUNKS = 250;
// Frames waiting in the socket per round: 3,000 datagrams, some 7 MB of kernel memory,
// within what the kernel grants even a process that may not force its buffer size.
constexpr int SOCKET_FRAMES = 12;
// strace markers: close() of descriptors that cannot exist, easy to find in its log.
constexpr int MARK_STATION_BEGIN = -4201;
constexpr int MARK_STATION_END = -4202;
constexpr int MARK_BARE_BEGIN = -4203;
constexpr int MARK_BARE_END = -4204;
const char *const GROUP_INTAKE = "1 intake";
const char *const GROUP_REASSEMBLY = "2 reassembly";

QByteArray tiny_jpeg()
{
    static const QByteArray bytes = to_jpeg(camera_picture(QSize(16, 16), 7), 85);
    return bytes;
}

// Datagrams of `frames` frames of `chunks` full-size chunks each.
std::vector<QByteArray> make_datagrams(int frames, int chunks, quint32 first_id)
{
    QByteArray payload(chunks * int(MAX_PAYLOAD_SIZE), '\x5a');
    std::memcpy(payload.data(), tiny_jpeg().constData(), size_t(tiny_jpeg().size()));
    std::vector<QByteArray> out;
    for (int f = 0; f < frames; ++f) {
        const std::vector<QByteArray> frame = frame_datagrams(payload, first_id + quint32(f));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

void mark(int descriptor)
{
    ::close(descriptor);
}

// ---------------------------------------------------------------------------
// Reassembly scaling, in process

struct Scaling {
    int chunks;
    double ns_per_datagram;
    double copy_ns_per_datagram;
};

Scaling measure_scaling(int chunks, int datagram_count, int rounds)
{
    const auto datagrams = make_datagrams(std::max(1, datagram_count / chunks), chunks, 1);
    std::vector<char> sink(datagrams.size() * MAX_PAYLOAD_SIZE);
    Intake intake;
    const PairTiming t = best_of_pair(
        rounds,
        [&] {
            for (const QByteArray &d : datagrams)
                intake.feed(d);
        },
        [&] {
            char *out = sink.data();
            for (const QByteArray &d : datagrams)
                out = std::copy(d.cbegin() + PacketHeader::size(), d.cend(), out);
        });
    const double n = double(datagrams.size());
    return {chunks, t.first / n * 1e9, t.second / n * 1e9};
}

void reassembly_rows(const BenchArgs &args)
{
    const int datagrams = args.smoke ? 3000 : 30000;
    const int rounds = args.smoke ? 1 : 7;
    std::vector<Scaling> results;
    for (int chunks : {100, 1000, 3000})
        results.push_back(measure_scaling(chunks, datagrams, rounds));
    const Scaling &small = results.front();
    print_row(ratio_row(GROUP_REASSEMBLY, "100-chunk frames, CPU per datagram", small.ns_per_datagram,
                        "memcpy of the payloads", small.copy_ns_per_datagram, "ns", 0));
    for (size_t i = 1; i < results.size(); ++i) {
        const Scaling &r = results[i];
        const bool targeted = r.chunks == 3000;
        print_row(ratio_row(GROUP_REASSEMBLY, std::to_string(r.chunks) + "-chunk frames, CPU per datagram",
                            r.ns_per_datagram, "100-chunk frames", small.ns_per_datagram, "ns", targeted ? 1.2 : 0));
    }
}

constexpr int CALLGRIND_DATAGRAMS = 6000;

const char *scaling_label(int chunks)
{
    return chunks == 100 ? "reassembly-100" : "reassembly-3000";
}

void reassembly_instructions()
{
    for (int chunks : {100, 3000}) {
        const auto datagrams = make_datagrams(CALLGRIND_DATAGRAMS / chunks, chunks, 1);
        Intake intake;
        intake.feed(make_datagrams(1, 1, 0).front()); // loads the JPEG plug-in outside the count
        count_instructions(scaling_label(chunks), [&] {
            for (const QByteArray &d : datagrams)
                intake.feed(d);
        });
    }
}

void instruction_rows()
{
    const auto counts = callgrind_counts({});
    if (counts.size() != 2)
        return;
    const double small = counts.at(scaling_label(100)) / CALLGRIND_DATAGRAMS;
    const double large = counts.at(scaling_label(3000)) / CALLGRIND_DATAGRAMS;
    print_row(ratio_row(GROUP_REASSEMBLY, "3000-chunk frames, instructions per datagram", large,
                        "100-chunk frames", small, "instr", 1.2));
}

// ---------------------------------------------------------------------------
// Socket path

// The station's real read path: the event loop runs until the last frame is decoded.
// Returns how many frames were.
int drain_station(GroundReceiver &rx, int frames)
{
    QEventLoop loop;
    int decoded = 0;
    const auto done = QObject::connect(&rx, &GroundReceiver::frameDecoded, [&] {
        if (++decoded == frames)
            loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit); // datagrams lost: give up
    loop.exec();
    QObject::disconnect(done);
    return decoded;
}

struct SocketBench {
    const int frames;
    std::vector<QByteArray> datagrams;
    const quint16 port = free_udp_port();
    GroundReceiver rx{nullptr, port};
    LoopbackSender platform{port};
    BareReceiver bare_rx{SOCKET_FRAME_CHUNKS * MAX_PAYLOAD_SIZE};
    quint32 next_id = 1;

    explicit SocketBench(int frame_count) : frames(frame_count) { rx.start(); }

    // A fresh set of frame ids every round, so that no datagram meets a leftover frame.
    void fill_station()
    {
        datagrams = make_datagrams(frames, SOCKET_FRAME_CHUNKS, next_id);
        next_id += quint32(frames);
        platform.send(datagrams);
    }
    int station() { return drain_station(rx, frames); }
    void fill_bare() { fill(bare_rx.port(), datagrams); }
    void bare() { bare_rx.drain(datagrams.size()); }
    // What the station's completion does with each frame's payload at the least.
    void bare_decode()
    {
        for (int f = 0; f < frames; ++f)
            decode_jpeg(bare_rx.frame_buffer());
    }
};

// The station and the bare loop take turns, round after round, and each side's figure is
// its median round: on a shared machine the speed of the host drifts over seconds, and a
// single fast or slow round of either side would otherwise decide the ratio.
void socket_rows(const BenchArgs &args)
{
    SocketBench bench(args.smoke ? 2 : SOCKET_FRAMES);
    const int rounds = args.smoke ? 1 : 41;
    std::vector<double> station;
    std::vector<double> bare;
    int decoded = 0;
    for (int round = 0; round < rounds; ++round) {
        bench.fill_station();
        double start = thread_cpu_s();
        decoded += bench.station();
        station.push_back(thread_cpu_s() - start);
        bench.fill_bare();
        start = thread_cpu_s();
        bench.bare();
        bench.bare_decode();
        bare.push_back(thread_cpu_s() - start);
    }
    if (decoded != rounds * bench.frames)
        std::fprintf(stderr, "bench_intake: %d of %d frames reached the station\n", decoded, rounds * bench.frames);
    const double n = double(bench.datagrams.size());
    print_row(ratio_row(GROUP_INTAKE, "intake CPU per datagram, station read path (decode in both), median round",
                        percentile(station, 0.5) / n * 1e9, "bare recvmmsg loop + copy + decode",
                        percentile(bare, 0.5) / n * 1e9, "ns", 1.3));
}

// Run under strace by syscall_rows: the station's drain and the bare loop between markers.
void syscall_probe()
{
    SocketBench bench(SOCKET_FRAMES);
    bench.fill_station(); // warm-up: the JPEG plug-in is loaded here, outside the markers
    bench.station();
    bench.fill_station();
    mark(MARK_STATION_BEGIN);
    bench.station();
    mark(MARK_STATION_END);
    bench.fill_bare();
    mark(MARK_BARE_BEGIN);
    bench.bare();
    mark(MARK_BARE_END);
    std::printf("%zu\n", bench.datagrams.size());
}

struct SyscallCount {
    int total = 0;
    int writes = 0;
};

// Counts the system calls that strace logged between two markers.
SyscallCount count_between(const QStringList &lines, int begin, int end)
{
    SyscallCount count;
    bool inside = false;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("close(%1)").arg(begin))) {
            inside = true;
        } else if (line.startsWith(QStringLiteral("close(%1)").arg(end))) {
            break;
        } else if (inside && !line.startsWith(QLatin1String("---")) && !line.startsWith(QLatin1String("+++"))) {
            ++count.total;
            count.writes += line.startsWith(QLatin1String("write(2,")) ? 1 : 0;
        }
    }
    return count;
}

void syscall_rows()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    QTemporaryDir dir;
    if (strace.isEmpty() || !dir.isValid())
        return;
    const QString log_path = dir.filePath(QStringLiteral("strace.log"));
    QProcess run;
    // The station's log lines go to the default handler's stderr, as in the real program.
    run.setStandardErrorFile(QProcess::nullDevice());
    run.start(strace, {QStringLiteral("-qq"), QStringLiteral("-o"), log_path,
                       QCoreApplication::applicationFilePath(), QStringLiteral("--syscall-probe")});
    run.waitForFinished(-1);
    // The probe's last line of output is the number of datagrams of each drain.
    const double datagrams = run.readAllStandardOutput().trimmed().split('\n').last().toDouble();
    QFile log(log_path);
    if (datagrams <= 0 || !log.open(QIODevice::ReadOnly))
        return;
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    const SyscallCount station = count_between(lines, MARK_STATION_BEGIN, MARK_STATION_END);
    const SyscallCount bare = count_between(lines, MARK_BARE_BEGIN, MARK_BARE_END);
    print_row(ratio_row(GROUP_INTAKE, "system calls per datagram, station", station.total / datagrams,
                        "bare recvmmsg loop", bare.total / datagrams, "calls", 0));
    print_row(ratio_row(GROUP_INTAKE, "of these, log lines written to stderr", station.writes / datagrams,
                        "station, all calls", station.total / datagrams, "calls", 0));
}

// What the kernel grants the station's socket, against the kernel memory that the burst
// of one 1080p YUYV frame (the largest a platform sends) takes while the event loop is
// busy elsewhere.
void receive_buffer_row()
{
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    const QTimer due;
    DatagramReader(socket, due, [](const DatagramReader::Datagram *, size_t) {}).prepare();
    int granted = 0;
    socklen_t length = sizeof granted;
    ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &granted, &length);

    const std::vector<QByteArray> frame = frame_datagrams(QByteArray(1920 * 1080 * 2, '\x5a'), 1);
    BareReceiver bare(MAX_PAYLOAD_SIZE);
    const std::vector<QByteArray> sample(frame.begin(), frame.begin() + 100);
    fill(bare.port(), sample);
    const double per_datagram = double(socket_queued_bytes(bare.port())) / double(sample.size());
    const double burst = per_datagram * double(frame.size());
    print_row(Row{GROUP_INTAKE, "socket receive buffer the kernel grants", granted / 1048576.0,
                  "one 1080p YUYV frame's burst (" + std::to_string(frame.size()) + " datagrams) in the kernel",
                  burst / 1048576.0, "MiB", "fits", granted >= burst ? 1 : 0});
}

} // namespace

int main(int argc, char **argv)
{
    // The station's heap settings, as its main sets them.
    keep_frame_memory();
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    if (args.rest.contains(QStringLiteral("--syscall-probe"))) {
        syscall_probe();
        return 0;
    }
    install_quiet_log();
    if (args.callgrind) {
        reassembly_instructions();
        return 0;
    }
    // Naming sections runs only those (for profiling one of them); the default is all.
    const auto wanted = [&](const char *section) {
        return args.rest.isEmpty() || args.rest.contains(QLatin1String(section));
    };
    if (wanted("reassembly")) {
        reassembly_rows(args);
        if (!args.smoke)
            instruction_rows();
    }
    if (wanted("socket")) {
        receive_buffer_row();
        socket_rows(args);
        if (!args.smoke)
            syscall_rows();
    }
    return 0;
}
