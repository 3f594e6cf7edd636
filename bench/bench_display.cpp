// Display path: what the window does with every decoded frame before it is shown, on
// Qt's offscreen platform, against the decode of the same frame.
//
// The window's per-frame work (MainWindow::on_frame_received) is a conversion of the
// image to a screen pixmap with the default flags and a smooth, aspect-keeping scaling
// into the 640x480 video area; this benchmark makes exactly those two calls. Frames:
// 1920x1080 JPEG (quality 85) and 1920x1080 YUYV, decoded by the station's decoders.
//
// Qt converts and scales large images on its thread pool, so the figures are the CPU time
// of the whole process (and there are no callgrind counts: callgrind counts only the
// thread that asks for them); OpenCV runs on one thread so that its pool does not spin.
//
// Usage: bench_display [--smoke]

#include "benchsupport.h"

#include <QGuiApplication>
#include <QPixmap>
#include <functional>
#include <opencv2/core.hpp>

namespace {

const char *const GROUP = "5 display";
// The window's video area.
constexpr int AREA_WIDTH = 640;
constexpr int AREA_HEIGHT = 480;

QPixmap display(const QImage &frame)
{
    const QPixmap pixmap = QPixmap::fromImage(frame);
    return pixmap.scaled(AREA_WIDTH, AREA_HEIGHT, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

struct Frame {
    std::string name;
    std::function<QImage()> decode;
};

void measure(const BenchArgs &args, const Frame &frame)
{
    const QImage image = frame.decode();
    const int rounds = args.smoke ? 1 : 15;
    const PairTiming t = best_of_pair(
        rounds, [&] { display(image); }, [&] { frame.decode(); }, process_cpu_s);
    print_row(ratio_row(GROUP, frame.name + ": pixmap + smooth scaling to 640x480", t.first * 1e3,
                        "decoding the same frame", t.second * 1e3, "ms", 0));
}

} // namespace

int main(int argc, char **argv)
{
    // Pixmaps need a platform; the offscreen one needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    install_quiet_log();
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
        measure(args, frame);
    return 0;
}
