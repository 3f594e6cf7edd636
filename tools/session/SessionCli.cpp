/*
 * Parses the session tool's command line and runs one of three commands, export, check or repair,
 * on one session folder. run_session_tool handles top-level help, looks the first argument up in a
 * fixed table, and builds a parser with only that command's options. It then needs exactly one
 * positional folder that SessionFiles::locate accepts; any failure along the way goes through
 * bad_use with the chosen command's help and exit code 2. Each run_* function calls its worker,
 * builds a one-line summary, and passes both to report, which prints them and picks exit code 0 or
 * 1. Reports go to out; errors and export progress go to err.
 */
#include "SessionCli.h"
#include "SessionCheck.h"
#include "SessionExport.h"
#include "SessionRepair.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

// Printed to out for a top-level --help, and to err after a missing or unknown command.
const QString USAGE = QStringLiteral(
    "Usage: varelon_session COMMAND SESSION_FOLDER [options]\n"
    "\n"
    "Works on a session recorded by the Varelon station: the folder of numbered JPEG\n"
    "frames (varelon_data/20241214_090507) and the CSV log beside it\n"
    "(varelon_data/session_20241214_090507.csv).\n"
    "\n"
    "Commands:\n"
    "  export   write the session as an MKV video, a GPX track and a KML track\n"
    "  check    report what is missing or damaged in the session\n"
    "  repair   write the log lines that are missing, from the frames' EXIF tags\n"
    "\n"
    "'varelon_session COMMAND --help' describes a command.\n"
    "Exit status: 0 all is well, 1 problems were found, 2 bad use.\n");

// The option names described here must match the ones add_options registers for export.
const QString EXPORT_HELP = QStringLiteral(
    "Usage: varelon_session export SESSION_FOLDER [--out FOLDER] [--mkv] [--gpx] [--kml]\n"
    "\n"
    "Writes NAME.mkv, NAME.gpx and NAME.kml (all three when none is named), NAME being\n"
    "the session's name, into the data folder beside the session or into --out.\n"
    "  NAME.mkv  the recorded JPEG frames unchanged as an MJPEG track at their recorded\n"
    "            times, and a subtitle track with each frame's latitude, longitude and\n"
    "            altitude\n"
    "  NAME.gpx  the flown track (GPX 1.1), a new segment after an unusable position or\n"
    "            more than 2 s between frames\n"
    "  NAME.kml  the same track for Google Earth (KML 2.2), with start and end marks\n"
    "Lines of the log that are damaged and frames that are missing are left out and\n"
    "reported; the exit status is then 1.\n");

const QString CHECK_HELP = QStringLiteral(
    "Usage: varelon_session check SESSION_FOLDER\n"
    "\n"
    "Reports, one line each: log lines that are malformed or whose frame is missing,\n"
    "frames without a line, frames that do not decode completely, frames whose EXIF\n"
    "position differs from their line, and temporary files left by an interrupted write.\n"
    "Ends with a summary. Exit status 1 when anything was found.\n");

const QString REPAIR_HELP = QStringLiteral(
    "Usage: varelon_session repair SESSION_FOLDER\n"
    "\n"
    "Writes the log lines that are missing (or the whole log when it is gone) from the\n"
    "time and position each frame carries in its EXIF tags, in the recorder's format and\n"
    "in frame order. Frames are never changed. A log that had to be changed is kept\n"
    "beside as session_NAME.csv.bak; the new log is written whole or not at all. A frame\n"
    "without usable tags is reported and gets no line (exit status 1).\n");

// The help is a reference to one of the file-level strings, which exist for the whole run, so the
// static table always refers to live text.
struct Command {
    const QString &help;
    std::function<int(const SessionFiles &, const QCommandLineParser &, QTextStream &, QTextStream &)> run;
};

// Each problem goes on its own line, then the summary, flushed by Qt::endl. The exit code depends
// only on whether the problem list is empty.
int report(const QStringList &problems, const QString &summary, QTextStream &out)
{
    for (const QString &problem : problems)
        out << problem << '\n';
    out << summary << Qt::endl;
    return problems.isEmpty() ? EXIT_ALL_WELL : EXIT_PROBLEMS;
}

// Rewritten in place on a terminal, a few times a second; one line every few seconds
// into a file or a pipe.
ExportProgress progress_line(QTextStream &err)
{
    // This one test sets both the redraw interval and whether the line is rewritten in place with
    // a carriage return.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // The timer and the last-shown time are held by shared pointers, so every copy the
    // std::function makes of the lambda shares one clock and one last-shown time.
    auto clock = std::make_shared<QElapsedTimer>();
    auto shown_ms = std::make_shared<qint64>(0);
    clock->start();
    // err is captured by reference, so the stream must outlive every call; export_session calls
    // the callback only while it runs.
    return [&err, terminal, clock, shown_ms](int done, int total) {
        const qint64 now = clock->elapsed();
        // Calls within 250 ms of the last shown line on a terminal, or within 5000 ms elsewhere,
        // are skipped, but done == total always prints. For example, on a pipe, calls at 1200 and
        // 4900 ms print nothing and the call at 5100 ms prints.
        if (now - *shown_ms < (terminal ? 250 : 5000) && done != total)
            return;
        *shown_ms = now;
        // This is the average rate since the callback was made, or 0 before the first millisecond
        // has passed so there is no division by zero. For example, 300 frames after 1500 ms gives
        // 200 frames/s.
        const double rate = now > 0 ? done * 1000.0 / double(now) : 0.0;
        // On a terminal the carriage return overwrites the previous count, and a line feed comes
        // only with the final count; in a file or pipe every line ends with one.
        err << (terminal ? "\r" : "") << QStringLiteral("export: %1/%2 frames, %3 frames/s")
                                            .arg(done).arg(total).arg(rate, 0, 'f', 0)
            << (terminal && done != total ? "" : "\n");
        err.flush();
    };
}

int run_export(const SessionFiles &session, const QCommandLineParser &parser, QTextStream &out, QTextStream &err)
{
    ExportOptions options;
    // This is empty when --out is not given, and ExportOptions reads empty as the data folder
    // beside the session.
    options.out_dir = parser.value(QStringLiteral("out"));
    // Naming none of the three switches asks for all three files; naming any asks for just those.
    // For example, --gpx alone gives mkv false, gpx true and kml false.
    const bool any = parser.isSet(QStringLiteral("mkv")) || parser.isSet(QStringLiteral("gpx"))
        || parser.isSet(QStringLiteral("kml"));
    options.mkv = !any || parser.isSet(QStringLiteral("mkv"));
    options.gpx = !any || parser.isSet(QStringLiteral("gpx"));
    options.kml = !any || parser.isSet(QStringLiteral("kml"));
    // This clock is separate from the progress clock and times the whole export for the summary.
    QElapsedTimer clock;
    clock.start();
    const ExportResult result = export_session(session, options, progress_line(err));
    const QString summary =
        QStringLiteral("export: %1 frame lines, %2 frames in the video (%3 s), %4 problems, %5 s: %6")
            .arg(result.lines).arg(result.frames).arg(double(result.duration_ms) / 1000.0, 0, 'f', 3)
            .arg(result.problems.size()).arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1)
            .arg(result.written.isEmpty() ? QStringLiteral("nothing written") : result.written.join(QLatin1Char(' ')));
    return report(result.problems, summary, out);
}

// The parser and err are unused; the signature only has to match Command::run.
int run_check(const SessionFiles &session, const QCommandLineParser &, QTextStream &out, QTextStream &)
{
    const CheckResult result = check_session(session);
    return report(result.problems,
                  QStringLiteral("check: %1 frame lines, %2 frames, %3 problems")
                      .arg(result.lines).arg(result.frames).arg(result.problems.size()),
                  out);
}

int run_repair(const SessionFiles &session, const QCommandLineParser &, QTextStream &out, QTextStream &)
{
    const RepairResult result = repair_session(session);
    QString done = result.rewritten ? QStringLiteral("log rewritten") : QStringLiteral("log left as it was");
    if (!result.backup.isEmpty())
        done += QStringLiteral(", the old one kept as ") + result.backup;
    return report(result.problems,
                  QStringLiteral("repair: %1 lines restored, %2 damaged lines left out, %3 problems; %4")
                      .arg(result.restored).arg(result.dropped).arg(result.problems.size()).arg(done),
                  out);
}

// The table is built once, on first use, as a function-local static, so the lookup and the end()
// comparison in run_session_tool use the same map.
const std::map<QString, Command> &commands()
{
    static const std::map<QString, Command> table{
        {QStringLiteral("export"), {EXPORT_HELP, run_export}},
        {QStringLiteral("check"), {CHECK_HELP, run_check}},
        {QStringLiteral("repair"), {REPAIR_HELP, run_repair}},
    };
    return table;
}

// The message, a blank line and the help all go to err, which is flushed before the caller
// returns. The result is always EXIT_BAD_USE.
int bad_use(QTextStream &err, const QString &message, const QString &help)
{
    err << "varelon_session: " << message << "\n\n" << help;
    err.flush();
    return EXIT_BAD_USE;
}

void add_options(QCommandLineParser &parser, const QString &command)
{
    // Every command takes -h/--help, but only export gets --out (with a value) and the three file
    // switches. check and repair therefore fail to parse when given them, as unknown options.
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    if (command != QLatin1String("export"))
        return;
    parser.addOption({QStringLiteral("out"), QString(), QStringLiteral("FOLDER")});
    parser.addOption({QStringLiteral("mkv"), QString()});
    parser.addOption({QStringLiteral("gpx"), QString()});
    parser.addOption({QStringLiteral("kml"), QString()});
}

} // namespace

int run_session_tool(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    // This is empty when nothing follows the program name, which is then reported as "no command".
    const QString first = arguments.value(1);
    // Top-level help is recognised only as the first argument; after a command name, --help asks
    // for that command's help.
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        out << USAGE;
        return EXIT_ALL_WELL;
    }
    const auto command = commands().find(first);
    if (command == commands().end())
        return bad_use(err, first.isEmpty() ? QStringLiteral("no command") : QStringLiteral("unknown command '%1'").arg(first),
                       USAGE);
    const Command &chosen = command->second;
    // A fresh parser for each run, so it knows only the chosen command's options.
    QCommandLineParser parser;
    add_options(parser, first);
    // The command name stays first in the list because parse() takes its first element as the
    // program name; that is also why positionalArguments() holds only the folder.
    if (!parser.parse(arguments.mid(1)))
        return bad_use(err, parser.errorText(), chosen.help);
    if (parser.isSet(QStringLiteral("help"))) {
        out << chosen.help;
        return EXIT_ALL_WELL;
    }
    const QStringList folders = parser.positionalArguments();
    if (folders.size() != 1)
        return bad_use(err, QStringLiteral("expected one SESSION_FOLDER, got %1").arg(folders.size()), chosen.help);
    QString error;
    const std::optional<SessionFiles> session = SessionFiles::locate(folders.first(), error);
    if (!session)
        return bad_use(err, error, chosen.help);
    return chosen.run(*session, parser, out, err);
}
