// End to end over loopback: the platform simulator sends 1080p JPEG frames (quality 85)
// and then 720p YUYV frames, each at 30 fps for 20 s with every frame as one burst, to a
// headless GroundReceiver in this program's main thread (the simulator runs on a thread
// of its own, from pictures made before the run).
//
// Per stream: frames delivered / sent (target: all, with the socket's own drop counter
// in /proc/net/udp at 0); the receiver's CPU per frame; and the latency from a frame's
// header timestamp to its frameDecoded, median and 99th percentile. The baseline is the
// same stream, for a shorter time, taken in by a bare loop (poll, recvmmsg, each payload
// copied into one frame buffer) that decodes every frame with TurboJPEG or cv::cvtColor
// into memory allocated once: what this machine needs to receive and decode the stream.
//
// OpenCV keeps its default threads, as in the station; the receiver's CPU is that of the
// whole process less the sending thread.
//
// Usage: bench_endtoend [--smoke] [seconds]   (default 20 s per stream; smoke 1 s)

#include "FrameEncoder.h"
#include "benchsupport.h"
#include "simsender.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const char *const GROUP = "6 end to end";
constexpr double FPS = 30.0;

struct Stream {
    std::string name;
    Encoding encoding;
    QSize size;
};

struct Decoded {
    quint32 frame_id;
    qint64 at_ms;
};

struct RunResult {
    quint32 sent = 0;
    std::vector<Decoded> decoded;
    long drops = 0;
    double receiver_cpu_s = 0;
    std::vector<double> latencies_ms; // header timestamp to decoded

    double cpu_per_frame_ms() const
    {
        return decoded.empty() ? 0 : receiver_cpu_s * 1e3 / double(decoded.size());
    }
};

void finish(RunResult &result, const SimSender &sender, double cpu_start)
{
    result.receiver_cpu_s = process_cpu_s() - cpu_start - sender.cpu_s();
    result.sent = sender.frames_sent();
    for (const Decoded &d : result.decoded) {
        const qint64 stamp = sender.stamp_ms(d.frame_id);
        if (stamp >= 0)
            result.latencies_ms.push_back(double(d.at_ms - stamp));
    }
}

RunResult run_station(const Stream &stream, std::vector<Picture> pictures, double seconds)
{
    const quint16 port = free_udp_port();
    GroundReceiver rx(nullptr, port);
    rx.start();
    SimSender sender(burst_options(stream.encoding, stream.size, port, FPS, seconds), std::move(pictures));
    RunResult result;
    result.decoded.reserve(size_t(seconds * FPS) + 16);
    QObject::connect(&rx, &GroundReceiver::frameDecoded, [&](const QImage &, double lat) {
        result.decoded.push_back({sender.frame_id_at(lat), QDateTime::currentMSecsSinceEpoch()});
    });
    RunEnd end(sender, [&] { return result.decoded.size(); });
    QEventLoop loop;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (end.reached())
            loop.quit();
    });
    watch.start(100);

    const double cpu_start = process_cpu_s();
    sender.start();
    loop.exec();
    finish(result, sender, cpu_start);
    result.drops = socket_drops(port);
    return result;
}

// The library's own decode of one frame into memory allocated once.
std::function<void(const uint8_t *, size_t)> library_decoder(const Stream &stream)
{
    if (stream.encoding == Encoding::Jpeg) {
        auto turbo = std::make_shared<TurboDecoder>(stream.size);
        return [turbo](const uint8_t *data, size_t size) { turbo->decode(data, size); };
    }
    auto rgb = std::make_shared<cv::Mat>(stream.size.height(), stream.size.width(), CV_8UC3);
    return [rgb](const uint8_t *data, size_t) {
        const cv::Mat yuyv(rgb->rows, rgb->cols, CV_8UC2, const_cast<uint8_t *>(data));
        cv::cvtColor(yuyv, *rgb, cv::COLOR_YUV2RGB_YUYV);
    };
}

RunResult run_bare(const Stream &stream, std::vector<Picture> pictures, double seconds)
{
    const size_t frame_bytes = size_t(stream.size.width()) * size_t(stream.size.height()) * 2 + MAX_PAYLOAD_SIZE;
    BareReceiver bare(frame_bytes);
    SimSender sender(burst_options(stream.encoding, stream.size, bare.port(), FPS, seconds), std::move(pictures));
    RunResult result;
    result.decoded.reserve(size_t(seconds * FPS) + 16);
    RunEnd end(sender, [&] { return result.decoded.size(); });
    const auto decode = library_decoder(stream);

    const double cpu_start = process_cpu_s();
    sender.start();
    bare.serve([&] { return end.reached(); },
               [&](quint32 frame_id, size_t bytes) {
                   decode(bare.frame(), bytes);
                   result.decoded.push_back({frame_id, QDateTime::currentMSecsSinceEpoch()});
               });
    finish(result, sender, cpu_start);
    return result;
}

void report(const Stream &stream, const RunResult &station, const RunResult &bare, double seconds,
            double bare_seconds)
{
    const std::string name = stream.name + ", " + number_text(seconds) + " s";
    const std::string floor = "bare loop + library decode, " + number_text(bare_seconds) + " s";
    print_row(Row{GROUP, name + ": frames delivered", double(station.decoded.size()), "frames sent",
                  double(station.sent), "frames", "all",
                  station.sent > 0 && station.decoded.size() == station.sent ? 1 : 0});
    print_row(Row{GROUP, name + ": socket drops (/proc/net/udp)", double(station.drops), "", 0, "datagrams", "0",
                  station.drops == 0 ? 1 : 0});
    print_row(ratio_row(GROUP, name + ": receiver CPU per frame", station.cpu_per_frame_ms(), floor,
                        bare.cpu_per_frame_ms(), "ms", 0));
    for (const double fraction : {0.5, 0.99}) {
        const char *which = fraction == 0.5 ? ": latency, median" : ": latency, 99th percentile";
        print_row(ratio_row(GROUP, name + which, percentile(station.latencies_ms, fraction), floor,
                            percentile(bare.latencies_ms, fraction), "ms", 0));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    install_quiet_log();
    const double seconds = args.smoke ? 1.0 : args.rest.isEmpty() ? 20.0 : args.rest.first().toDouble();
    const double bare_seconds = std::min(seconds, args.smoke ? 0.5 : 5.0);
    const std::vector<Stream> streams{
        {"1080p JPEG q85 at 30 fps", Encoding::Jpeg, QSize(1920, 1080)},
        {"720p YUYV at 30 fps", Encoding::Yuyv, QSize(1280, 720)},
    };
    for (const Stream &stream : streams) {
        const std::vector<Picture> pictures = stream_pictures(stream.encoding, stream.size, args.smoke ? 2 : 6);
        const RunResult bare = run_bare(stream, pictures, bare_seconds);
        const RunResult station = run_station(stream, pictures, seconds);
        report(stream, station, bare, seconds, bare_seconds);
    }
    return 0;
}
