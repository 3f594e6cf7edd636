// The whole station as the operator runs it: the real MainWindow, shown on Qt's offscreen
// platform, receiving on its own port 9999 from the platform simulator (on a thread of
// this program, over loopback) 1080p and 720p JPEG at quality 85 and 720p YUYV, each at
// 30 fps for 60 s with every frame as one burst. Everything the window does per frame is
// in the figures: intake, decoding, the scaling for the video area, texts and painting.
//
// Per stream:
// - CPU per frame of the station (the whole process less the sending thread), beside a
//   GStreamer pipeline doing the same work for JPEG: it receives the same JPEG frames as
//   RTP/JPEG, decodes them, converts them to 32-bit pixels and scales them for a window
//   (udpsrc ! rtpjpegdepay ! jpegdec ! videoconvert ! videoscale ! BGRx 960x540 !
//   fakesink). Only that receiving gst-launch-1.0 process is measured (its CPU from
//   /proc); a second gst-launch-1.0 sends the RTP at 30 fps. The pipeline takes its turns
//   with the station and the floor below, a second every other turn of theirs: its
//   receiver runs for the whole stream and idles between turns, and each turn a sender
//   sends it a second of frames. Measured in one block of its own, it met other spells of
//   the host than the station did, and its figure moved by a third from run to run.
//   Without gst-launch-1.0 the pipeline is skipped, and said so. For YUYV the baseline is
//   the bare floor below.
// - The time from the last datagram of a frame leaving the sender to the scaled picture
//   being set on the window, median and 99th percentile after the first second, beside a
//   bare floor: poll, recvmmsg, each payload copied into one frame buffer, TurboJPEG or
//   cv::cvtColor into memory allocated once, and the window's own scaling to the same
//   video area size. The floor and the station take turns half a second at a time, so
//   that both meet the same spells of a busy host (see TURN_S). Every station turn is
//   sent from one source port, so that the window sees one platform throughout and takes
//   each turn's frames at once.
// - Where the machine has two CPUs, every receiving side (the window, the floor, the
//   receiving pipeline) runs on the first and every sender on the second. Left to the
//   scheduler, each turn's threads land on either CPU, and on a shared host one CPU can
//   be a quarter slower than the other for seconds at a time: the side that happened to
//   get the slow one in more turns would lose by it.
//
// A 99th percentile is a stream's few slowest frames, and on a shared host they are the
// frames that met a stall of the host. Over 30 s (9 of 870 frames) the percentile of the
// same code came out between 0.83x and 1.65x of the floor's from run to run; 60 s gives
// each side twice as many slow frames to rank.
//
// The window binds the station's fixed video port: this program waits for it to be free.
//
// Usage: bench_station [--smoke] [seconds]   (default 60 s per stream; smoke 1 s)

#include "FrameMemory.h"
#include "FrameScaler.h"
#include "MainWindow.h"
#include "benchsupport.h"
#include "simsender.h"

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QPixmap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sched.h>
#include <unistd.h>

namespace {

const char *const GROUP = "7 whole station";
constexpr double FPS = 30.0;
constexpr double PORT_WAIT_S = 120;
// What the pipeline makes of every frame, the size of a window's video area.
const char *const PIPELINE_OUTPUT = "video/x-raw,format=BGRx,width=960,height=540";

// The CPUs of the receiving and the sending side; none where the process may use only one.
struct Cpus {
    std::optional<unsigned int> receiving;
    std::optional<unsigned int> sending;
};

Cpus cpus_to_use()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return {};
    std::vector<unsigned int> cpus;
    for (unsigned int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    return {cpus[0], cpus[1]};
}

// Starts a program, on one CPU where one is given and taskset is there to place it.
void start_on(QProcess &process, std::optional<unsigned int> cpu, const QString &program, const QStringList &arguments)
{
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (!cpu || taskset.isEmpty()) {
        process.start(program, arguments);
        return;
    }
    process.start(taskset, QStringList{QStringLiteral("-c"), QString::number(*cpu), program} + arguments);
}

struct Stream {
    std::string name;
    Encoding encoding;
    QSize size;
    // Whether the CPU target against the pipeline is judged for this stream.
    bool cpu_target;
};

// Frames shown, and their latencies from the last datagram, in milliseconds.
struct Delivery {
    quint32 sent = 0;
    size_t shown = 0;
    double cpu_s = 0;
    std::vector<double> latencies_ms;

    double cpu_per_frame_ms() const { return shown == 0 ? 0 : cpu_s * 1e3 / double(shown); }
    void add(const Delivery &segment)
    {
        sent += segment.sent;
        shown += segment.shown;
        cpu_s += segment.cpu_s;
        latencies_ms.insert(latencies_ms.end(), segment.latencies_ms.begin(), segment.latencies_ms.end());
    }
};

bool port_free(quint16 port)
{
    QUdpSocket socket;
    return socket.bind(QHostAddress::AnyIPv4, port);
}

// Another program on this machine (a station, a test) may hold the video port for a while;
// without it the window would stop at its warning box. The device information port is
// shared and needs no wait.
bool wait_for_video_port()
{
    const double give_up = wall_s() + PORT_WAIT_S;
    while (!port_free(VIDEO_PORT)) {
        if (wall_s() > give_up)
            return false;
        QThread::msleep(200);
    }
    return true;
}

QLabel *video_area(const QWidget &window)
{
    for (QGroupBox *group : window.findChildren<QGroupBox *>())
        if (group->title() == QStringLiteral("实时视频"))
            return group->findChild<QLabel *>();
    return nullptr;
}

void process_events_for(double seconds)
{
    const double until = wall_s() + seconds;
    while (wall_s() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The first second of frames is left out of the latencies of both the station and the
// floor: first frames fill caches (glyphs, allocator, the decoder's tables) once, and
// would otherwise make up a good part of a stream's 99th percentile.
constexpr size_t WARM_UP_FRAMES = 30;
// Each side's time is cut into turns of about this length, the two sides alternating. A
// stall of the host lasts from a frame to about half a second, and its slow frames make up
// a 99th percentile: turns of a second let one side take a whole stall, and the count of
// stalls each side met decided the row as much as the code did.
constexpr double TURN_S = 0.5;
// The pipeline's turns are this many turns long, and come as often: every sending
// gst-launch-1.0 takes some 0.3 s to start.
constexpr int PIPELINE_TURN_LENGTH = 2;

void add_latencies(Delivery &delivery, const SimSender &sender,
                   const std::vector<std::pair<quint32, double>> &shown_at, size_t warm_up_frames)
{
    for (size_t i = warm_up_frames; i < shown_at.size(); ++i) {
        const auto &[frame_id, at] = shown_at[i];
        const double sent = sender.sent_s(frame_id);
        if (sent >= 0)
            delivery.latencies_ms.push_back((at - sent) * 1e3);
    }
}

// The window's own display step (MainWindow::on_frame_received): the frame scaled into
// the video area with its aspect ratio kept, as a screen pixmap.
QPixmap displayed(const QImage &frame, const QSize &area)
{
    return QPixmap::fromImage(scale_to_fit(frame, area));
}

Delivery run_station(MainWindow &window, const Stream &stream, std::vector<Picture> pictures, double seconds,
                     quint16 source_port, const Cpus &cpus, size_t warm_up_frames)
{
    auto *receiver = window.findChild<GroundReceiver *>();
    SimOptions options = burst_options(stream.encoding, stream.size, VIDEO_PORT, FPS, seconds);
    options.source_port = source_port;
    SimSender sender(options, std::move(pictures));
    std::vector<std::pair<quint32, double>> shown_at;
    shown_at.reserve(size_t(seconds * FPS) + 16);
    // Connected after the window's own slot, so it runs once the picture has been set.
    const QMetaObject::Connection connection = QObject::connect(
        receiver, &GroundReceiver::frameDecoded,
        [&](const QImage &, double lat) { shown_at.emplace_back(sender.frame_id_at(lat), wall_s()); });
    RunEnd end(sender, [&] { return shown_at.size(); });

    // The loop sleeps until an event comes, as the station's own loop does; the ticks only
    // wake it to look for the end. (processEvents with a time limit would poll instead, and
    // its busy loop would be charged to the station.)
    QTimer wake;
    wake.start(50);
    const double cpu_start = process_cpu_s();
    sender.start(cpus.sending);
    while (!end.reached())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Delivery result;
    result.cpu_s = process_cpu_s() - cpu_start - sender.cpu_s();
    QObject::disconnect(connection);
    result.sent = sender.frames_sent();
    result.shown = shown_at.size();
    add_latencies(result, sender, shown_at, warm_up_frames);
    return result;
}

// The library's own decode of one frame into memory allocated once, as a QImage over it.
std::function<QImage(const uint8_t *, size_t)> library_decoder(const Stream &stream)
{
    const int w = stream.size.width();
    const int h = stream.size.height();
    if (stream.encoding == Encoding::Jpeg) {
        auto turbo = std::make_shared<TurboDecoder>(stream.size);
        return [turbo, w, h](const uint8_t *data, size_t size) {
            turbo->decode(data, size);
            return QImage(turbo->pixels().data(), w, h, QImage::Format_RGB32);
        };
    }
    auto rgb = std::make_shared<cv::Mat>(h, w, CV_8UC3);
    return [rgb, w, h](const uint8_t *data, size_t) {
        const cv::Mat yuyv(h, w, CV_8UC2, const_cast<uint8_t *>(data));
        cv::cvtColor(yuyv, *rgb, cv::COLOR_YUV2RGB_YUYV);
        return QImage(rgb->data, w, h, int(rgb->step), QImage::Format_RGB888);
    };
}

Delivery run_bare(const Stream &stream, std::vector<Picture> pictures, double seconds, const QSize &area,
                  const Cpus &cpus, size_t warm_up_frames)
{
    const size_t frame_bytes = size_t(stream.size.width()) * size_t(stream.size.height()) * 2 + MAX_PAYLOAD_SIZE;
    BareReceiver bare(frame_bytes);
    SimSender sender(burst_options(stream.encoding, stream.size, bare.port(), FPS, seconds), std::move(pictures));
    std::vector<std::pair<quint32, double>> shown_at;
    shown_at.reserve(size_t(seconds * FPS) + 16);
    RunEnd end(sender, [&] { return shown_at.size(); });
    const auto decode = library_decoder(stream);

    const double cpu_start = process_cpu_s();
    sender.start(cpus.sending);
    bare.serve([&] { return end.reached(); },
               [&](quint32 frame_id, size_t bytes) {
                   const QPixmap scaled = displayed(decode(bare.frame(), bytes), area);
                   if (!scaled.isNull())
                       shown_at.emplace_back(frame_id, wall_s());
               });
    Delivery result;
    result.cpu_s = process_cpu_s() - cpu_start - sender.cpu_s();
    result.sent = sender.frames_sent();
    result.shown = shown_at.size();
    add_latencies(result, sender, shown_at, warm_up_frames);
    return result;
}

// CPU time of a child process, all its threads, from /proc; -1 when it is gone.
double child_cpu_s(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces:
    // state is the first, utime the 12th and stime the 13th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// The receiving pipeline's figures; ran is false when GStreamer is missing or failed.
struct PipelineRun {
    bool ran = false;
    double cpu_s = 0;
    quint32 sent = 0;
    quint32 frames = 0; // decoded and scaled

    double cpu_per_frame_ms() const { return frames == 0 ? 0 : cpu_s * 1e3 / double(frames); }
};

// The sink reports every frame it gets (-v with silent=false), so that the frames the
// pipeline really decoded are counted, whatever the kernel dropped on a busy machine.
QStringList receiver_pipeline(quint16 port)
{
    return QStringList{QStringLiteral("-v"),
                       QStringLiteral("udpsrc"),
                       QStringLiteral("port=%1").arg(port),
                       QStringLiteral("buffer-size=16777216"),
                       QStringLiteral("caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26"),
                       QStringLiteral("!"), QStringLiteral("rtpjpegdepay"),
                       QStringLiteral("!"), QStringLiteral("jpegdec"),
                       QStringLiteral("!"), QStringLiteral("videoconvert"),
                       QStringLiteral("!"), QStringLiteral("videoscale"),
                       QStringLiteral("!"), QString::fromLatin1(PIPELINE_OUTPUT),
                       QStringLiteral("!"), QStringLiteral("fakesink"), QStringLiteral("silent=false")};
}

quint32 frames_reported(const QString &sink_output)
{
    QFile file(sink_output);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return quint32(file.readAll().count("fakesink0: last-message = chain"));
}

// multifilesrc gives its buffers no time stamps, so the sender is paced by sleeping a
// frame interval between frames (a little under 30 fps, the sending taking its time too).
QStringList sender_pipeline(const QString &pattern, int files, quint32 frames, const QSize &size, quint16 port)
{
    return QStringList{QStringLiteral("-q"),
                       QStringLiteral("multifilesrc"),
                       QStringLiteral("location=") + pattern,
                       QStringLiteral("index=0"),
                       QStringLiteral("stop-index=%1").arg(files - 1),
                       QStringLiteral("loop=true"),
                       QStringLiteral("num-buffers=%1").arg(frames),
                       QStringLiteral("caps=image/jpeg,framerate=30/1,width=%1,height=%2")
                           .arg(size.width())
                           .arg(size.height()),
                       QStringLiteral("!"), QStringLiteral("identity"),
                       QStringLiteral("sleep-time=%1").arg(int(1e6 / FPS)),
                       QStringLiteral("!"), QStringLiteral("rtpjpegpay"),
                       QStringLiteral("!"), QStringLiteral("udpsink"), QStringLiteral("host=127.0.0.1"),
                       QStringLiteral("port=%1").arg(port)};
}

// Whether the receiving pipeline has its socket open and has settled.
bool wait_for_socket(QProcess &receiver, quint16 port)
{
    const double give_up = wall_s() + 10;
    while (socket_drops(port) < 0) {
        if (wall_s() > give_up || receiver.state() != QProcess::Running)
            return false;
        QThread::msleep(20);
    }
    QThread::msleep(500);
    return true;
}

// The receiving pipeline runs for a whole stream, idle between its turns; each turn a
// sending gst-launch-1.0 sends it a turn's frames, and the receiver's CPU time over the
// turn is added up.
class Pipeline {
public:
    Pipeline(const QString &gst_launch, const std::vector<Picture> &pictures, const QSize &size, const Cpus &cpus)
        : gst_launch_(gst_launch), size_(size), files_(int(pictures.size())), cpus_(cpus)
    {
        for (size_t i = 0; i < pictures.size(); ++i) {
            QFile file(dir_.filePath(QStringLiteral("frame%1.jpg").arg(i)));
            if (!file.open(QIODevice::WriteOnly) || file.write(pictures[i].jpeg) != pictures[i].jpeg.size())
                return;
        }
        receiver_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        receiver_.setStandardOutputFile(sink_output());
        start_on(receiver_, cpus.receiving, gst_launch, receiver_pipeline(port_));
        result_.ran = receiver_.waitForStarted() && wait_for_socket(receiver_, port_);
    }
    ~Pipeline() { stop(); }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    void turn(double seconds)
    {
        if (!result_.ran)
            return;
        const auto frames = quint32(std::lround(seconds * FPS));
        const double cpu_start = child_cpu_s(receiver_.processId());
        QProcess sender;
        sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sender.setStandardOutputFile(QProcess::nullDevice());
        start_on(sender, cpus_.sending, gst_launch_,
                 sender_pipeline(dir_.filePath(QStringLiteral("frame%d.jpg")), files_, frames, size_, port_));
        const bool sent = sender.waitForFinished(int(seconds * 2000) + 30000) && sender.exitCode() == 0;
        // The last frame's decode and scaling.
        QThread::msleep(100);
        const double cpu_end = child_cpu_s(receiver_.processId());
        result_.ran = sent && cpu_start >= 0 && cpu_end >= 0;
        result_.cpu_s += cpu_end - cpu_start;
        result_.sent += frames;
    }

    // Ends the receiver; the frames it decoded are known from then.
    PipelineRun finish()
    {
        stop();
        result_.frames = frames_reported(sink_output());
        return result_;
    }

private:
    QString sink_output() const { return dir_.filePath(QStringLiteral("sink.txt")); }

    // Interrupted, gst-launch-1.0 stops its pipeline and flushes what it wrote.
    void stop()
    {
        if (receiver_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(receiver_.processId()), SIGINT);
        if (!receiver_.waitForFinished(5000)) {
            receiver_.kill();
            receiver_.waitForFinished();
        }
    }

    const QString gst_launch_;
    const QSize size_;
    const int files_;
    const Cpus cpus_;
    QTemporaryDir dir_;
    const quint16 port_ = free_udp_port();
    QProcess receiver_;
    PipelineRun result_;
};

void report(const Stream &stream, const Delivery &station, const Delivery &bare, const PipelineRun &pipeline,
            double seconds)
{
    const std::string name = stream.name + ", " + number_text(seconds) + " s";
    const std::string floor = "bare loop + library decode + the same scaling";
    print_row(Row{GROUP, name + ": frames shown", double(station.shown), "frames sent", double(station.sent),
                  "frames", "all", station.sent > 0 && station.shown == station.sent ? 1 : 0});
    if (pipeline.ran) {
        const std::string baseline = "GStreamer RTP/JPEG pipeline to BGRx 960x540 (" + number_text(pipeline.frames)
            + " of " + number_text(pipeline.sent) + " frames)";
        print_row(ratio_row(GROUP, name + ": station CPU per frame", station.cpu_per_frame_ms(), baseline,
                            pipeline.cpu_per_frame_ms(), "ms", stream.cpu_target ? 1.0 : 0));
    } else {
        print_row(ratio_row(GROUP, name + ": station CPU per frame", station.cpu_per_frame_ms(), floor,
                            bare.cpu_per_frame_ms(), "ms", 0));
    }
    print_row(ratio_row(GROUP, name + ": last datagram to picture set, median",
                        percentile(station.latencies_ms, 0.5), floor, percentile(bare.latencies_ms, 0.5), "ms", 0));
    print_row(ratio_row(GROUP, name + ": last datagram to picture set, 99th percentile",
                        percentile(station.latencies_ms, 0.99), floor, percentile(bare.latencies_ms, 0.99), "ms",
                        1.2));
}

} // namespace

int main(int argc, char **argv)
{
    // The station's own heap settings, as its main sets them. The floor runs in the same
    // process under them: between turns neither side's freed frame buffers go back to the
    // system, so that the other side's next frames pay no page faults for fresh memory.
    keep_frame_memory();
    // The window needs a platform; the offscreen one needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const Cpus cpus = cpus_to_use();
    if (cpus.receiving)
        pin_current_thread(*cpus.receiving);
    install_quiet_log();
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    const BenchArgs args = parse_bench_args(argc, argv);
    const double seconds = args.smoke ? 1.0 : args.rest.isEmpty() ? 60.0 : args.rest.first().toDouble();
    const QString gst_launch = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (gst_launch.isEmpty())
        std::fprintf(stderr, "bench_station: gst-launch-1.0 not installed, GStreamer pipeline skipped\n");

    // The window creates its data folder in the working folder.
    QTemporaryDir workdir;
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path()) || !wait_for_video_port()) {
        std::fprintf(stderr, "bench_station: no working folder, or port %u stayed taken\n", unsigned(VIDEO_PORT));
        return 1;
    }
    MainWindow window;
    window.show();
    process_events_for(0.5);
    const QSize area = video_area(window)->size();
    std::fprintf(stderr, "bench_station: video area %dx%d\n", area.width(), area.height());

    const std::vector<Stream> streams{
        {"1080p JPEG q85 at 30 fps", Encoding::Jpeg, QSize(1920, 1080), true},
        {"720p JPEG q85 at 30 fps", Encoding::Jpeg, QSize(1280, 720), false},
        {"720p YUYV at 30 fps", Encoding::Yuyv, QSize(1280, 720), false},
    };
    const quint16 source_port = free_udp_port();
    for (const Stream &stream : streams) {
        const std::vector<Picture> pictures = stream_pictures(stream.encoding, stream.size, args.smoke ? 2 : 6);
        std::optional<Pipeline> pipeline;
        if (!gst_launch.isEmpty() && stream.encoding == Encoding::Jpeg)
            pipeline.emplace(gst_launch, pictures, stream.size, cpus);
        Delivery bare;
        Delivery station;
        const int turns = std::max(1, int(std::lround(seconds / TURN_S)));
        const double turn_s = seconds / turns;
        const auto frames_per_turn = size_t(std::lround(turn_s * FPS));
        for (int turn = 0; turn < turns; ++turn) {
            const size_t before = size_t(turn) * frames_per_turn;
            const size_t warm_up = before < WARM_UP_FRAMES ? WARM_UP_FRAMES - before : 0;
            if (pipeline && turn % PIPELINE_TURN_LENGTH == 0)
                pipeline->turn(turn_s * PIPELINE_TURN_LENGTH);
            bare.add(run_bare(stream, pictures, turn_s, area, cpus, warm_up));
            station.add(run_station(window, stream, pictures, turn_s, source_port, cpus, warm_up));
        }
        report(stream, station, bare, pipeline ? pipeline->finish() : PipelineRun{}, seconds);
    }
    return 0;
}
