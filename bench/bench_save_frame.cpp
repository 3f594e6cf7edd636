// Recording benchmark: what the EXIF GPS tags add to saving one 1080p frame.
//
// Three ways of storing the same frame, taken in turns in the same run, each the best
// of many small batches of thread CPU time per frame:
//   baseline  the frame encoded as JPEG at quality 90 into memory and written as one
//             whole file, with no EXIF step: what recording cost before the tags;
//   no GPS    DataLogger::save_frame with a NaN position: the same encode and write,
//             with only the time of saving in the EXIF segment;
//   tagged    DataLogger::save_frame with a valid position: GPS and time tags.
// The target (at most 5% more) is on tagged / baseline. That ratio also counts the
// recorder's CSV line against the tags, so it errs on the high side.

#include "DataLogger.h"
#include "benchsupport.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QTemporaryDir>
#include <functional>
#include <limits>

namespace {

const char *const GROUP = "recording";
constexpr int JPEG_QUALITY = 90;
constexpr double MAX_TAGGING_RATIO = 1.05;

struct Settings {
    QSize frame{1920, 1080};
    int rounds = 40;
    int frames_per_batch = 3;
};

bool save_untagged(const QImage &image, const QString &path)
{
    const QByteArray jpeg = to_jpeg(image, JPEG_QUALITY);
    QSaveFile file(path);
    return !jpeg.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
        && file.write(jpeg) == jpeg.size() && file.commit();
}

// Stores frame number i of a batch, in the batch's folder or through its open session.
using Store = std::function<bool(DataLogger &, const QString &, int)>;

// Seconds per frame of one batch, or a negative value when a frame could not be stored.
// Each batch has a fresh folder and session, set up before the clock starts.
double run_batch(const Settings &settings, const Store &store)
{
    QTemporaryDir folder;
    DataLogger logger(folder.path());
    if (!folder.isValid() || logger.start_session().isEmpty())
        return -1.0;
    const double start = thread_cpu_s();
    for (int i = 0; i < settings.frames_per_batch; ++i) {
        if (!store(logger, folder.path(), i))
            return -1.0;
    }
    return (thread_cpu_s() - start) / settings.frames_per_batch;
}

Store recorder(const QImage &frame, double lat, double lon, double alt)
{
    return [frame, lat, lon, alt](DataLogger &logger, const QString &, int) {
        return logger.save_frame(frame, lat, lon, alt);
    };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    install_quiet_log(); // every batch opens a session, which logs a line
    const BenchArgs args = parse_bench_args(argc, argv);
    Settings settings;
    if (args.smoke)
        settings = Settings{QSize(320, 240), 1, 2};

    const QImage frame = camera_picture(settings.frame, 1);
    to_jpeg(frame, JPEG_QUALITY); // loads the JPEG plug-in before any clock runs
    const Store stores[] = {
        [&](DataLogger &, const QString &folder, int i) {
            return save_untagged(frame, QStringLiteral("%1/frame_%2.jpg").arg(folder).arg(i));
        },
        recorder(frame, std::numeric_limits<double>::quiet_NaN(), 116.407395, 43.5),
        recorder(frame, 39.904211, 116.407395, 43.5),
    };

    // Taken in turns, batch by batch, so that a burst of load elsewhere hits all three alike.
    double best[3] = {1e300, 1e300, 1e300};
    for (int round = 0; round < settings.rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            const double seconds = run_batch(settings, stores[k]);
            if (seconds < 0) {
                std::fprintf(stderr, "bench_save_frame: a frame could not be stored\n");
                return 1;
            }
            best[k] = std::min(best[k], seconds);
        }
    }

    // The target is set for 1080p frames; the small frame of a smoke run has none.
    const double max_ratio = args.smoke ? 0 : MAX_TAGGING_RATIO;
    const std::string size = std::to_string(settings.frame.width()) + "x" + std::to_string(settings.frame.height());
    const std::string baseline = "encode q90 + whole-file write, no EXIF step";
    print_row(ratio_row(GROUP, "save_frame " + size + " with GPS and time tags, CPU per frame", best[2] * 1e3,
                        baseline, best[0] * 1e3, "ms", max_ratio));
    print_row(ratio_row(GROUP, "save_frame " + size + ", NaN position (time tags only), CPU per frame",
                        best[1] * 1e3, baseline, best[0] * 1e3, "ms", 0));
    print_row(ratio_row(GROUP, "save_frame " + size + " with GPS and time tags, CPU per frame", best[2] * 1e3,
                        "save_frame, NaN position (same encode and write, no GPS tags)", best[1] * 1e3, "ms", 0));
    return 0;
}
