// Display path: what the window does with every decoded frame before it is shown, on
// Qt's offscreen platform, against the decode of the same frame.
//
// The window's per-frame work (MainWindow::on_frame_received) is scale_to_fit, the frame
// shrunk into the video area with its aspect ratio kept, and the conversion of the result
// to a screen pixmap; this benchmark makes exactly those two calls, into the smallest
// video area (640x480) and into the window's first one (1238x541). Beside it, in the same
// run, what the window did before: the whole frame to a pixmap, then Qt's smooth scaling.
// Frames: 1920x1080 JPEG (quality 85) and 1920x1080 YUYV, decoded by the station's
// decoders.
//
// Qt converts and scales large images on its thread pool, so the figures are the CPU time
// of the whole process (and there are no callgrind counts: callgrind counts only the
// thread that asks for them); OpenCV runs on one thread so that its pool does not spin.
// The process runs on one CPU: the kernel adds a thread's running time to the process's
// only when the thread stops or at a tick, so a pool thread still running on another CPU
// when a call returns would be left out, and the best of the rounds would be the one that
// counted least of Qt's work.
//
// Usage: bench_display [--smoke]

#include "FrameScaler.h"
#include "benchsupport.h"

#include <QGuiApplication>
#include <QPixmap>
#include <functional>
#include <opencv2/core.hpp>
#include <sched.h>

namespace {

const char *const GROUP = "5 display";
// The window's smallest video area, and the one it opens with.
const QSize AREAS[] = {QSize(640, 480), QSize(1238, 541)};

QPixmap display(const QImage &frame, const QSize &area)
{
    return QPixmap::fromImage(scale_to_fit(frame, area));
}

QPixmap qt_display(const QImage &frame, const QSize &area)
{
    return QPixmap::fromImage(frame).scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

struct Frame {
    std::string name;
    std::function<QImage()> decode;
};

void measure(const BenchArgs &args, const Frame &frame, const QSize &area)
{
    const QImage image = frame.decode();
    const int rounds = args.smoke ? 1 : 15;
    const std::string size = std::to_string(area.width()) + "x" + std::to_string(area.height());
    const PairTiming decode = best_of_pair(
        rounds, [&] { display(image, area); }, [&] { frame.decode(); }, process_cpu_s);
    print_row(ratio_row(GROUP, frame.name + ": scaled into " + size + " + pixmap", decode.first * 1e3,
                        "decoding the same frame", decode.second * 1e3, "ms", 0));
    const PairTiming qt = best_of_pair(
        rounds, [&] { display(image, area); }, [&] { qt_display(image, area); }, process_cpu_s);
    print_row(ratio_row(GROUP, frame.name + ": scaled into " + size + " + pixmap", qt.first * 1e3,
                        "pixmap + Qt's smooth scaling", qt.second * 1e3, "ms", 1.0));
}

} // namespace

int main(int argc, char **argv)
{
    // Pixmaps need a platform; the offscreen one needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    install_quiet_log();
    // Before the application and Qt's pools start their threads, which inherit it.
    pin_current_thread(unsigned(sched_getcpu()));
    QGuiApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    cv::setNumThreads(1);

    const QImage picture = camera_picture(QSize(1920, 1080), 11);
    const std::vector<uint8_t> jpeg = to_vector(to_jpeg(picture, 85));
    const std::vector<uint8_t> yuyv = to_vector(to_yuyv(picture));
    const std::vector<Frame> frames{
        {"1080p JPEG q85", [&] { return decode_jpeg(jpeg); }},
        {"1080p YUYV", [&] { return decode_yuyv(yuyv, 1920, 1080); }},
    };
    for (const Frame &frame : frames)
        for (const QSize &area : AREAS)
            measure(args, frame, area);
    return 0;
}
