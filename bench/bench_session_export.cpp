// Session export benchmark: varelon_session writing a recorded 1080p session of 18,000
// frames (10 minutes at 30 fps) into MKV, against ffmpeg copying the same JPEG files into
// Matroska (`ffmpeg -f image2 -framerate 30 -i frame_%06d.jpg -c copy out.mkv`), both run
// as programs and timed on the wall clock, in turns. Peak memory is the peak RSS of the
// export of the whole session against that of its first half: flat means independent of
// the session's length.
//
// The session is made once and kept beside the benchmark (the build folder): a few
// frames saved by the recorder's own GeoTag code, each under many numbers as hard links,
// so the files are the real kind and the disk holds only a few of them. Both programs
// read the same files through the page cache and write the same amount.

#include "GeoTag.h"
#include "benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char *const GROUP = "session export";
constexpr double MAX_TIME_RATIO = 1.2;
constexpr double MAX_MEMORY_RATIO = 1.1;
constexpr int DISTINCT_FRAMES = 30;
constexpr qint64 START_MS = 1734138307000;

struct Settings {
    QSize frame{1920, 1080};
    int frames = 18000;
    int rounds = 2;
};

struct Run {
    bool ok = false;
    double wall_s = 0.0;
    double peak_mb = 0.0;
};

// The program's wall time and its own peak resident memory, from wait4.
Run run_program(const QStringList &arguments)
{
    std::vector<QByteArray> storage;
    std::vector<char *> argv;
    for (const QString &argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = wall_s();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Run run;
    int status = 0;
    rusage usage{};
    if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wall_s = wall_s() - start;
    run.peak_mb = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

QString frame_name(int i)
{
    return QStringLiteral("frame_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
}

// A session folder "name" of `count` frames, hard links to the distinct frames, and its log.
bool make_session(const QString &data_dir, const QString &name, int count)
{
    const QString folder = data_dir + "/" + name;
    if (!QDir().mkpath(folder))
        return false;
    QSaveFile log(QStringLiteral("%1/session_%2.csv").arg(data_dir, name));
    if (!log.open(QIODevice::WriteOnly))
        return false;
    log.write("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile\n");
    for (int i = 0; i < count; ++i) {
        const QString source = QStringLiteral("%1/distinct/%2").arg(data_dir, frame_name(i % DISTINCT_FRAMES));
        const QString target = folder + "/" + frame_name(i);
        if (!QFile::exists(target) && ::link(QFile::encodeName(source), QFile::encodeName(target)) != 0
            && !QFile::copy(source, target))
            return false;
        const qint64 ms = START_MS + i * 1000 / 30;
        log.write(QStringLiteral("%1,%2.%3,%4,116.407395,120.5,%5\n")
                      .arg(i).arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'))
                      .arg(39.904211 + i * 1e-6, 0, 'f', 9).arg(frame_name(i))
                      .toUtf8());
    }
    return log.commit();
}

// The frames and both sessions (whole and half), made once; "complete" marks a finished set.
QString prepare(const Settings &settings)
{
    const QString data_dir = QStringLiteral("%1/session_export_%2x%3_%4")
                                 .arg(QCoreApplication::applicationDirPath())
                                 .arg(settings.frame.width()).arg(settings.frame.height()).arg(settings.frames);
    if (QFile::exists(data_dir + "/complete"))
        return data_dir;
    std::fprintf(stderr, "bench_session_export: making the session in %s (once)\n", qPrintable(data_dir));
    QDir(data_dir).removeRecursively();
    QDir().mkpath(data_dir + "/distinct");
    const QImage picture = camera_picture(settings.frame, 1);
    for (int k = 0; k < DISTINCT_FRAMES; ++k) {
        const GeoTag tag{39.904211 + k * 1e-6, 116.407395, 120.5, QDateTime::fromMSecsSinceEpoch(START_MS + k * 33)};
        if (!save_geotagged_jpeg(picture, 90, QStringLiteral("%1/distinct/%2").arg(data_dir, frame_name(k)), tag))
            return {};
    }
    if (!make_session(data_dir, QStringLiteral("whole"), settings.frames)
        || !make_session(data_dir, QStringLiteral("half"), settings.frames / 2))
        return {};
    QFile marker(data_dir + "/complete");
    return marker.open(QIODevice::WriteOnly) ? data_dir : QString();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    Settings settings;
    if (args.smoke)
        settings = Settings{QSize(320, 240), 60, 1};
    const QString data_dir = prepare(settings);
    if (data_dir.isEmpty()) {
        std::fprintf(stderr, "bench_session_export: the session could not be made\n");
        return 1;
    }
    const QString out_dir = data_dir + "/out";
    QDir().mkpath(out_dir);
    const auto ours = [&](const QString &session) {
        const Run run = run_program({QStringLiteral(VARELON_SESSION_PATH), "export", data_dir + "/" + session, "--mkv",
                                     "--out", out_dir});
        QFile::remove(QStringLiteral("%1/%2.mkv").arg(out_dir, session));
        return run;
    };
    const auto ffmpeg = [&] {
        const Run run = run_program({"ffmpeg", "-v", "error", "-y", "-f", "image2", "-framerate", "30", "-i",
                                     data_dir + "/whole/frame_%06d.jpg", "-c", "copy", out_dir + "/out.mkv"});
        QFile::remove(out_dir + "/out.mkv");
        return run;
    };

    Run best_ours{false, 1e300, 0.0};
    Run best_ffmpeg{false, 1e300, 0.0};
    for (int round = 0; round < settings.rounds; ++round) {
        const Run a = ours(QStringLiteral("whole"));
        const Run b = ffmpeg();
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "bench_session_export: %s failed\n", a.ok ? "ffmpeg" : "varelon_session export");
            return 1;
        }
        best_ours = a.wall_s < best_ours.wall_s ? a : best_ours;
        best_ffmpeg = b.wall_s < best_ffmpeg.wall_s ? b : best_ffmpeg;
    }
    const Run half = ours(QStringLiteral("half"));
    if (!half.ok) {
        std::fprintf(stderr, "bench_session_export: varelon_session export failed\n");
        return 1;
    }

    const std::string size = std::to_string(settings.frame.width()) + "x" + std::to_string(settings.frame.height());
    const std::string frames = std::to_string(settings.frames);
    const double time_ratio = args.smoke ? 0 : MAX_TIME_RATIO;
    print_row(ratio_row(GROUP, "varelon_session export --mkv, " + frames + " frames " + size + ", wall",
                        best_ours.wall_s, "ffmpeg -f image2 -c copy, same frames", best_ffmpeg.wall_s, "s",
                        time_ratio));
    print_row(ratio_row(GROUP, "export peak RSS, " + frames + " frames", best_ours.peak_mb,
                        "export peak RSS, " + std::to_string(settings.frames / 2) + " frames", half.peak_mb, "MB",
                        args.smoke ? 0 : MAX_MEMORY_RATIO));
    print_row(ratio_row(GROUP, "export peak RSS, " + frames + " frames", best_ours.peak_mb,
                        "ffmpeg peak RSS, same frames", best_ffmpeg.peak_mb, "MB", 0));
    return 0;
}
