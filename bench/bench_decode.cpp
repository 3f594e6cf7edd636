// Decoders: the station's decode_jpeg and decode_yuyv against the libraries' own floor
// on the same bytes.
//
// JPEG: decode_jpeg against TurboJPEG's tjDecompress2 into a preallocated buffer, both
// producing the same 32-bit pixels, for 640x480 and 1920x1080 at qualities 85 and 95
// (target: at most 1.10x).
// YUYV: decode_yuyv against cv::cvtColor into preallocated memory (target: at most
// 1.5x), with a memcpy of the result's size as the floor, for the three raw sizes.
//
// Crafted JPEG: a 1080p progressive frame with as many scans as the station decodes
// (MAX_JPEG_SCANS), more bytes in them than the largest frame the station reassembles
// holds, with and without the libjpeg warning that hands a frame to Qt's reader, against
// the same picture as a baseline JPEG: the slowest decode of a few (target: at most
// 100 ms, the window's bound on one step of its event loop). And the refusal of a flat
// frame with the 80,010 scans of the crafted file that once held the window for 20 s,
// against the same baseline (target: at most 1 ms).
//
// OpenCV runs on one thread here, so that CPU time is the conversion's work and not the
// spinning of its worker pool; the station's own conversions may use more.
//
// Usage: bench_decode [--smoke]

#include "JpegScans.h"
#include "benchsupport.h"
#include "craftedjpeg.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const char *const GROUP_JPEG = "3 decode_jpeg";
const char *const GROUP_YUYV = "4 decode_yuyv";
const char *const GROUP_CRAFTED = "3 decode_jpeg, crafted scans";
constexpr double MAX_CRAFTED_DECODE_MS = 100;
constexpr double MAX_REFUSAL_US = 1000;
constexpr int HOSTILE_SCANS = 80010;

// CPU time of one call of `work`.
template <typename Work>
double timed(Work &&work)
{
    const double start = thread_cpu_s();
    work();
    return thread_cpu_s() - start;
}


struct JpegCase {
    QSize size;
    int quality;
    std::string name() const
    {
        return std::to_string(size.width()) + "x" + std::to_string(size.height()) + " q" + std::to_string(quality);
    }
};

const JpegCase JPEG_CASES[] = {{{640, 480}, 85}, {{640, 480}, 95}, {{1920, 1080}, 85}, {{1920, 1080}, 95}};
const QSize YUYV_SIZES[] = {{640, 480}, {1280, 720}, {1920, 1080}};

// Whether both decoders produced the same colours: then they did the same work.
bool same_pixels(const QImage &image, const std::vector<uint8_t> &bgrx)
{
    const QImage rgb32 = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb32.height(); ++y) {
        const uchar *line = rgb32.constScanLine(y);
        const uint8_t *ref = bgrx.data() + size_t(y) * size_t(rgb32.width()) * 4;
        for (int x = 0; x < rgb32.width() * 4; x += 4) {
            if (std::memcmp(line + x, ref + x, 3) != 0)
                return false;
        }
    }
    return true;
}

std::vector<uint8_t> jpeg_bytes(const JpegCase &c)
{
    return to_vector(to_jpeg(camera_picture(c.size, 3), c.quality));
}

std::vector<uint8_t> yuyv_bytes(const QSize &size)
{
    return to_vector(to_yuyv(camera_picture(size, 5)));
}

// Enough calls per measurement that one lasts some 10 ms.
int calls_for(const QSize &size)
{
    return std::max(2, 640 * 480 * 12 / (size.width() * size.height()));
}

void jpeg_rows(const BenchArgs &args)
{
    const int rounds = args.smoke ? 1 : 15;
    for (const JpegCase &c : JPEG_CASES) {
        const std::vector<uint8_t> jpeg = jpeg_bytes(c);
        TurboDecoder turbo(c.size);
        const int calls = args.smoke ? 1 : calls_for(c.size);
        if (!turbo.decode(jpeg) || !same_pixels(decode_jpeg(jpeg), turbo.pixels()))
            std::fprintf(stderr, "bench_decode: %s: decoders disagree\n", c.name().c_str());
        const PairTiming t = best_of_pair(
            rounds,
            [&] {
                for (int i = 0; i < calls; ++i)
                    decode_jpeg(jpeg);
            },
            [&] {
                for (int i = 0; i < calls; ++i)
                    turbo.decode(jpeg);
            });
        print_row(ratio_row(GROUP_JPEG, c.name() + " (" + std::to_string(jpeg.size() / 1024) + " KiB), CPU per frame",
                            t.first / calls * 1e3, "tjDecompress2, preallocated", t.second / calls * 1e3, "ms", 1.10));
    }
}

void yuyv_rows(const BenchArgs &args)
{
    const int rounds = args.smoke ? 1 : 9;
    for (const QSize &size : YUYV_SIZES) {
        const std::vector<uint8_t> yuyv = yuyv_bytes(size);
        const int w = size.width();
        const int h = size.height();
        const cv::Mat input(h, w, CV_8UC2, const_cast<uint8_t *>(yuyv.data()));
        cv::Mat rgb(h, w, CV_8UC3);
        const std::vector<uint8_t> source(size_t(w) * size_t(h) * 3, 0x5a);
        std::vector<uint8_t> target(source.size());
        const int calls = args.smoke ? 1 : calls_for(size);
        double decode = 1e300;
        double convert = 1e300;
        double copy = 1e300;
        for (int round = 0; round < rounds; ++round) {
            decode = std::min(decode, timed([&] {
                for (int i = 0; i < calls; ++i)
                    decode_yuyv(yuyv, w, h);
            }));
            convert = std::min(convert, timed([&] {
                for (int i = 0; i < calls; ++i)
                    cv::cvtColor(input, rgb, cv::COLOR_YUV2RGB_YUYV);
            }));
            copy = std::min(copy, timed([&] {
                for (int i = 0; i < calls; ++i)
                    std::memcpy(target.data(), source.data(), source.size());
            }));
        }
        const std::string name = std::to_string(w) + "x" + std::to_string(h);
        print_row(ratio_row(GROUP_YUYV, name + ", CPU per frame", decode / calls * 1e3,
                            "cv::cvtColor, preallocated", convert / calls * 1e3, "ms", 1.5));
        print_row(ratio_row(GROUP_YUYV, name + ", cv::cvtColor, preallocated", convert / calls * 1e3,
                            "memcpy of the RGB frame (floor)", copy / calls * 1e3, "ms", 0));
    }
}

// The camera picture with its detail smoothed away (scaled down 64 times and up again):
// its crafted frame of MAX_JPEG_SCANS scans still holds more bytes than the largest frame
// the station reassembles (MAX_CHUNKS chunks), so no frame that can arrive decodes
// slower. The original picture's detail would make each scan some 190 KB.
QImage smooth_picture()
{
    const QSize size(1920, 1080);
    return camera_picture(size, 3)
        .scaled(size / 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void crafted_rows(const BenchArgs &args)
{
    const QImage picture = smooth_picture();
    const std::vector<uint8_t> baseline = to_vector(to_jpeg(picture, 85));
    const int rounds = args.smoke ? 1 : 7;
    const auto decode_baseline = [&] { decode_jpeg(baseline); };
    for (const bool warning : {false, true}) {
        const std::vector<uint8_t> crafted =
            to_vector(craftedjpeg::progressive_jpeg(picture, int(MAX_JPEG_SCANS), warning));
        if (decode_jpeg(crafted).isNull())
            std::fprintf(stderr, "bench_decode: a frame of %zu scans was refused\n", MAX_JPEG_SCANS);
        if (crafted.size() <= size_t(MAX_CHUNKS) * MAX_PAYLOAD_SIZE)
            std::fprintf(stderr, "bench_decode: the crafted frame fits a frame; a heavier one may exist\n");
        const PairTiming t = worst_of_pair(rounds, [&] { decode_jpeg(crafted); }, decode_baseline);
        const std::string name = "1920x1080, " + std::to_string(MAX_JPEG_SCANS) + " scans"
                                 + (warning ? " and a libjpeg warning" : "") + " ("
                                 + std::to_string(crafted.size() / 1024) + " KiB), slowest CPU per frame";
        print_row(with_target(ratio_row(GROUP_CRAFTED, name, t.first * 1e3, "same picture as a baseline JPEG, slowest",
                                        t.second * 1e3, "ms", 0),
                              "<= " + number_text(MAX_CRAFTED_DECODE_MS) + " ms",
                              t.first * 1e3 <= MAX_CRAFTED_DECODE_MS));
    }
    // A flat picture, as in the crafted file: every scan but the first takes a few bytes.
    QImage flat(picture.size(), QImage::Format_RGB32);
    flat.fill(QColor(128, 128, 128));
    const std::vector<uint8_t> hostile = to_vector(craftedjpeg::progressive_jpeg(flat, HOSTILE_SCANS));
    if (!decode_jpeg(hostile).isNull())
        std::fprintf(stderr, "bench_decode: a frame of %d scans was decoded\n", HOSTILE_SCANS);
    const PairTiming t = worst_of_pair(rounds, [&] { decode_jpeg(hostile); }, decode_baseline);
    print_row(with_target(ratio_row(GROUP_CRAFTED,
                                    "1920x1080, " + std::to_string(HOSTILE_SCANS) + " scans ("
                                        + std::to_string(hostile.size() / 1024) + " KiB), slowest refusal",
                                    t.first * 1e6, "the baseline JPEG above, slowest decode", t.second * 1e6, "us",
                                    0),
                          "<= " + number_text(MAX_REFUSAL_US) + " us", t.first * 1e6 <= MAX_REFUSAL_US));
}

// The run under callgrind: each decoder once per input, after one warm-up call.
void count_all()
{
    for (const JpegCase &c : JPEG_CASES) {
        const std::vector<uint8_t> jpeg = jpeg_bytes(c);
        TurboDecoder turbo(c.size);
        decode_jpeg(jpeg);
        turbo.decode(jpeg);
        count_instructions(("station " + c.name()).c_str(), [&] { decode_jpeg(jpeg); });
        count_instructions(("turbo " + c.name()).c_str(), [&] { turbo.decode(jpeg); });
    }
    for (const QSize &size : YUYV_SIZES) {
        const std::vector<uint8_t> yuyv = yuyv_bytes(size);
        const cv::Mat input(size.height(), size.width(), CV_8UC2, const_cast<uint8_t *>(yuyv.data()));
        cv::Mat rgb(size.height(), size.width(), CV_8UC3);
        decode_yuyv(yuyv, size.width(), size.height());
        cv::cvtColor(input, rgb, cv::COLOR_YUV2RGB_YUYV);
        const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
        count_instructions(("station " + name).c_str(), [&] { decode_yuyv(yuyv, size.width(), size.height()); });
        count_instructions(("cvtColor " + name).c_str(), [&] { cv::cvtColor(input, rgb, cv::COLOR_YUV2RGB_YUYV); });
    }
}

void instruction_rows()
{
    const auto counts = callgrind_counts({});
    const auto row = [&](const char *group, const std::string &name, const std::string &base_label,
                         const std::string &base_text, double limit) {
        const auto station = counts.find("station " + name);
        const auto base = counts.find(base_label + " " + name);
        if (station != counts.end() && base != counts.end())
            print_row(ratio_row(group, name + ", instructions per frame", station->second / 1e6, base_text,
                                base->second / 1e6, "M instr", limit));
    };
    for (const JpegCase &c : JPEG_CASES)
        row(GROUP_JPEG, c.name(), "turbo", "tjDecompress2, preallocated", 1.10);
    for (const QSize &size : YUYV_SIZES)
        row(GROUP_YUYV, std::to_string(size.width()) + "x" + std::to_string(size.height()), "cvtColor",
            "cv::cvtColor, preallocated", 1.5);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    install_quiet_log();
    cv::setNumThreads(1);
    if (args.callgrind) {
        count_all();
        return 0;
    }
    jpeg_rows(args);
    crafted_rows(args);
    yuyv_rows(args);
    if (!args.smoke)
        instruction_rows();
    return 0;
}
