// varelon_session check and repair, on copies of a session recorded from the simulator
// over UDP, each damaged in one of the ways a crash, a full disk or a deleted folder
// leaves a session.

#include "CsvLog.h"
#include "FrameTags.h"
#include "GeoTag.h"
#include "SessionFiles.h"
#include "sessionfixture.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <functional>
#include <limits>

using namespace sessionfixture;

namespace {

// The number of frames asked of the recording; the damage cases reach up to frame 11, which is why
// initTestCase demands at least 12 logged lines out of these.
constexpr quint32 RECORDED_FRAMES = 30;

// A damage done to a copy of the session, and the problems check must report, with
// NAME and CSV standing for the session's name and its log's file name.
using Damage = std::function<void(const Recorded &)>;

// Splits the log at each line feed, lets the edit work on the pieces and joins them back, so an
// untouched list rewrites the same bytes; index 0 is the header, so index k holds frame k-1's line
// (removing index 4 drops frame 3).
void edit_log(const Recorded &session, const std::function<void(QList<QByteArray> &)> &edit)
{
    QList<QByteArray> lines = file_bytes(session.csv()).split('\n');
    edit(lines);
    write_file(session.csv(), lines.join('\n'));
}

QString frame_path(const Recorded &session, int frame)
{
    // Frames sit in the session folder under the names frame_file_name gives, such as
    // frame_000005.jpg.
    return QStringLiteral("%1/%2").arg(session.folder(), frame_file_name(uint32_t(frame)));
}

// The frames' EXIF times as exiftool, a reader independent of the tool's, gives them.
QMap<QString, qint64> exiftool_times(const QString &folder)
{
    // With -T, exiftool prints one tab-separated row per JPEG: the file name, then the time with
    // its fraction of a second.
    const Outcome outcome = run_program(QStringLiteral("exiftool"),
                                        {"-T", "-FileName", "-SubSecDateTimeOriginal", "-ext", "jpg", folder});
    QMap<QString, qint64> times;
    for (const QString &row : outcome.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The tag text carries no zone, so it is read as local time, as compare_restored expects
        // the tool to read it.
        const QDateTime local =
            QDateTime::fromString(row.section('\t', 1), QStringLiteral("yyyy:MM:dd hh:mm:ss.zzz"));
        // Keyed by bare file name, the key compare_restored looks up with each line's file; -1
        // stands for a missing or unreadable time and never matches a logged one.
        times.insert(row.section('\t', 0, 0), local.isValid() ? local.toMSecsSinceEpoch() : -1);
    }
    return times;
}

QByteArray folder_digest(const QString &folder)
{
    // Each file's name and bytes go into one hash in name order, so renaming, changing, adding or
    // removing any file in the folder changes the digest.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Name))
        hash.addData(name.toUtf8() + file_bytes(folder + "/" + name));
    return hash.result();
}

} // namespace

class SessionCheckTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void check_finds_each_damage_data();
    void check_finds_each_damage();
    void repair_rebuilds_a_deleted_log();
    void repair_restores_cut_lines_and_keeps_the_damaged_log();
    void repair_reports_a_frame_without_position();
    void repair_leaves_a_whole_session_alone();

private:
    // The original lines against the repaired ones: frame and file exactly, the time as
    // the frame's tags hold it (taken as the frame was saved, just before its line), the
    // position to the resolution of the tags.
    void compare_restored(const QList<QByteArray> &restored, const QList<QByteArray> &original, const QString &folder);

    // Holds the one recording for the whole run; every case damages its own copy, never this.
    QTemporaryDir dir_;
    Recorded session_;
    // The frame lines of the undamaged log, the reference every repaired or reported line is
    // measured against.
    QList<QByteArray> lines_;
};

void SessionCheckTest::initTestCase()
{
    QVERIFY(dir_.isValid());
    // Recording runs once, since it needs the simulator and real time; each case then works on a
    // copy made by copy_session.
    session_ = record_session(dir_.filePath(QStringLiteral("varelon_data")), RECORDED_FRAMES);
    QVERIFY(!session_.name.isEmpty());
    lines_ = frame_lines(session_.csv());
    QVERIFY2(lines_.size() >= 12, qPrintable(QString::number(lines_.size())));
    // The recorder numbers frames from 0 without gaps; the cases below rely on it.
    QVERIFY(lines_[11].startsWith("11,"));
}

void SessionCheckTest::check_finds_each_damage_data()
{
    // Each row pairs a damage with the beginnings of the problem lines check must print, in the
    // order it prints them.
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QStringList>("problems");
    QTest::newRow("whole") << Damage([](const Recorded &) {}) << QStringList{};
    // Halving the file cuts off its end, which the JPEG library reports as a premature end.
    QTest::newRow("truncated frame")
        << Damage([](const Recorded &s) { QFile(frame_path(s, 5)).resize(QFileInfo(frame_path(s, 5)).size() / 2); })
        << QStringList{"NAME/frame_000005.jpg: damaged JPEG: Premature end of JPEG file"};
    QTest::newRow("missing frame") << Damage([](const Recorded &s) { QFile::remove(frame_path(s, 7)); })
                                   << QStringList{"CSV line 9: its frame frame_000007.jpg is missing"};
    QTest::newRow("missing line") << Damage([](const Recorded &s) { edit_log(s, [](auto &l) { l.removeAt(4); }); })
                                  << QStringList{"NAME/frame_000003.jpg: no line in CSV"};
    // Cutting at the last comma drops the last field, the file name, so besides the short line,
    // frame 2's file is left with no line naming it.
    QTest::newRow("line with five fields")
        << Damage([](const Recorded &s) { edit_log(s, [](auto &l) { l[3] = l[3].left(l[3].lastIndexOf(',')); }); })
        << QStringList{"CSV line 4: expected 6 fields, found 5", "NAME/frame_000002.jpg: no line in CSV"};
    // Dropping the empty last piece leaves the file without its final line feed; the last line
    // keeps three fields; its line number and frame number are filled in by
    // check_finds_each_damage.
    QTest::newRow("line cut short")
        << Damage([](const Recorded &s) { edit_log(s, [](auto &l) {
                       l.removeLast(); // the empty text after the last line feed
                       l.last() = l.last().split(',').mid(0, 3).join(',');
                   });
               })
        << QStringList{QStringLiteral("CSV line %1: cut short, without its line feed"),
                       QStringLiteral("CSV line %1: expected 6 fields, found 3"),
                       QStringLiteral("NAME/frame_LAST.jpg: no line in CSV")};
    // l[2] is frame 1's line; changing a field that starts 39. to 38. moves that coordinate a
    // whole degree away from the frame's EXIF position.
    QTest::newRow("position differs")
        << Damage([](const Recorded &s) { edit_log(s, [](auto &l) { l[2].replace(",39.", ",38."); }); })
        << QStringList{"NAME/frame_000001.jpg: EXIF position"};
    // A name with a suffix after .jpg is no frame; check must call it a leftover.
    QTest::newRow("leftover temporary frame")
        << Damage([](const Recorded &s) { write_file(frame_path(s, 10) + ".Xy3kQz", "partial"); })
        << QStringList{"NAME/frame_000010.jpg.Xy3kQz: not a frame: a temporary or partial file left behind"};
    QTest::newRow("leftover partial export")
        << Damage([](const Recorded &s) { write_file(s.data_dir + "/" + s.name + ".mkv.part", "partial"); })
        << QStringList{"NAME.mkv.part: a temporary or partial file left behind"};
}

void SessionCheckTest::check_finds_each_damage()
{
    QFETCH(Damage, damage);
    QFETCH(QStringList, problems);
    QTemporaryDir data;
    // A fresh copy per row, so one row's damage never reaches the next.
    const Recorded session = copy_session(session_, data.path());
    damage(session);
    // The last frame's number padded to six digits as frame names are, e.g. 30 logged lines give
    // 000029.
    const QString last = QString::number(lines_.size() - 1).rightJustified(6, '0');
    for (QString &problem : problems) {
        problem.replace(QStringLiteral("NAME"), session.name)
            .replace(QStringLiteral("CSV"), QStringLiteral("session_%1.csv").arg(session.name))
            .replace(QStringLiteral("LAST"), last);
        if (problem.contains(QStringLiteral("%1")))
            problem = problem.arg(lines_.size() + 1);
    }

    const Outcome outcome = run_tool({QStringLiteral("check"), session.folder()});
    QStringList reported = outcome.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!reported.isEmpty());
    // The last output line is the summary; taken out first, so the count compare covers problem
    // lines only.
    const QString summary = reported.takeLast();
    // Check exits 0 for a whole session and 1 once it finds any problem.
    QCOMPARE(outcome.code, problems.isEmpty() ? 0 : 1);
    QCOMPARE(reported.size(), problems.size());
    for (int i = 0; i < problems.size(); ++i)
        QVERIFY2(reported[i].startsWith(problems[i]), qPrintable(reported[i]));
    QVERIFY2(summary.endsWith(QStringLiteral(" %1 problems").arg(problems.size())), qPrintable(summary));
}

void SessionCheckTest::compare_restored(const QList<QByteArray> &restored, const QList<QByteArray> &original,
                                        const QString &folder)
{
    // The restored times are checked against exiftool, not against the tool's own tag reader.
    const QMap<QString, qint64> tag_times = exiftool_times(folder);
    QCOMPARE(restored.size(), original.size());
    for (int i = 0; i < original.size(); ++i) {
        const FrameLine was = parse_line(original[i]).frame;
        const FrameLine now = parse_line(restored[i]).frame;
        QCOMPARE(parse_line(restored[i]).kind, ParsedLine::Kind::Frame);
        // Formatting the parsed line again must give its exact bytes, so repair writes lines in
        // the log's own form.
        QCOMPARE(format_line(now), restored[i]);
        QCOMPARE(now.frame_id, was.frame_id);
        QCOMPARE(now.file, was.file);
        QCOMPARE(now.time_ms, tag_times.value(now.file));
        // The logged time may be later than the tag time, never earlier, and by less than 2000 ms.
        QVERIFY2(was.time_ms >= now.time_ms && was.time_ms - now.time_ms < 2000, original[i].constData());
        // Tags hold positions in steps, so a position read back from them may be off by at most
        // half a step.
        QVERIFY(std::fabs(now.lat - was.lat) <= TAG_DEGREE_STEP / 2);
        QVERIFY(std::fabs(now.lon - was.lon) <= TAG_DEGREE_STEP / 2);
        QVERIFY(std::fabs(now.alt - was.alt) <= TAG_ALTITUDE_STEP / 2);
    }
}

void SessionCheckTest::repair_rebuilds_a_deleted_log()
{
    QTemporaryDir data;
    const Recorded session = copy_session(session_, data.path());
    // Taken while the log still exists; the digest after repair must be the same, so repair
    // changes no file in this folder.
    const QByteArray frames_before = folder_digest(session.folder());
    QVERIFY(QFile::remove(session.csv()));

    const Outcome outcome = run_tool({QStringLiteral("repair"), session.folder()});
    QCOMPARE(outcome.code, 0);
    // With no log at all, every logged line comes back from the tags, and the words say the log
    // was rewritten.
    QCOMPARE(outcome.out, QStringLiteral("repair: %1 lines restored, 0 damaged lines left out, 0 problems; log rewritten\n")
                              .arg(lines_.size()));
    QVERIFY(file_bytes(session.csv()).startsWith(CSV_HEADER + '\n'));
    compare_restored(frame_lines(session.csv()), lines_, session.folder());
    QCOMPARE(folder_digest(session.folder()), frames_before);
    // There was no log to keep, so no backup is made.
    QVERIFY(!QFile::exists(session.csv() + ".bak"));
    // The rebuilt session must pass check with no problems.
    QCOMPARE(run_tool({QStringLiteral("check"), session.folder()}).code, 0);
}

void SessionCheckTest::repair_restores_cut_lines_and_keeps_the_damaged_log()
{
    QTemporaryDir data;
    const Recorded session = copy_session(session_, data.path());
    const QByteArray statistics("# FPS: 30, KB/s: 900, PacketLoss: 0.5%");
    // After the insert the comment sits at index 3, after frames 0 and 1; frame 4 has then moved
    // to index 6, which removeAt drops.
    edit_log(session, [&](QList<QByteArray> &l) {
        l.insert(3, statistics); // between frames 1 and 2
        l.removeAt(6);           // frame 4
        // Drops the empty piece after the last line feed and the last four frame lines, so the
        // file also ends without a line feed.
        l = l.mid(0, l.size() - 5);
        // The last kept line is frame N-5's of N; cut short, it is the one damaged line left out,
        // and it comes back from the tags with the four after it.
        l.last().chop(10); // a line cut short by a crash
    });
    const QByteArray damaged = file_bytes(session.csv());

    const Outcome outcome = run_tool({QStringLiteral("repair"), session.folder()});
    QCOMPARE(outcome.code, 0);
    // The damaged log is kept beside the new one, byte for byte.
    QCOMPARE(file_bytes(session.csv() + ".bak"), damaged);
    QVERIFY2(outcome.out.contains(QStringLiteral("1 damaged lines left out")), qPrintable(outcome.out));
    QList<QByteArray> repaired = frame_lines(session.csv());
    // The comment line comes back among the frame lines in its place; removing it lines
    // repaired[i] up with lines_[i] again.
    QCOMPARE(repaired.value(2), statistics);
    repaired.removeAt(2);
    // Every line that survived comes back as it was; the others from the tags.
    const qsizetype kept_end = lines_.size() - 5;
    for (qsizetype i = 0; i < kept_end; ++i) {
        if (i != 4)
            QCOMPARE(repaired[i], lines_[i]);
    }
    compare_restored({repaired[4]}, {lines_[4]}, session.folder());
    compare_restored(repaired.mid(kept_end), lines_.mid(kept_end), session.folder());
    QCOMPARE(run_tool({QStringLiteral("check"), session.folder()}).code, 0);
}

// A frame the recorder saved without a fix carries no GPS tags: its line cannot be
// known and is not made up.
void SessionCheckTest::repair_reports_a_frame_without_position()
{
    QTemporaryDir data;
    const Recorded session = copy_session(session_, data.path());
    // One past the last logged frame number, so the extra frame joins the recorded ones without a
    // clash.
    const QString extra = frame_file_name(uint32_t(lines_.size()));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QVERIFY(save_geotagged_jpeg(testsupport::solid_image(64, 48, Qt::red), 90, session.folder() + "/" + extra,
                                {nan, nan, nan, QDateTime::currentDateTime()}));
    // Removing index 2 drops frame 1's line, giving repair a line it can rebuild beside the frame
    // it cannot.
    edit_log(session, [](QList<QByteArray> &l) { l.removeAt(2); });

    const Outcome outcome = run_tool({QStringLiteral("repair"), session.folder()});
    // A frame left without a line is a problem that remains, so repair exits 1 even though it
    // rewrote the log.
    QCOMPARE(outcome.code, 1);
    QCOMPARE(outcome.out.section('\n', 0, 0), extra + ": no usable position in its EXIF tags: no line written");
    // Frame 1 comes back and the extra frame gets no line, so the count stays the recorded one.
    QCOMPARE(frame_lines(session.csv()).size(), lines_.size());
    compare_restored({frame_lines(session.csv())[1]}, {lines_[1]}, session.folder());
}

void SessionCheckTest::repair_leaves_a_whole_session_alone()
{
    QTemporaryDir data;
    const Recorded session = copy_session(session_, data.path());
    const Outcome outcome = run_tool({QStringLiteral("repair"), session.folder()});
    QCOMPARE(outcome.code, 0);
    // Nothing is restored or dropped, so the log is not rewritten and no backup appears.
    QCOMPARE(outcome.out, QStringLiteral("repair: 0 lines restored, 0 damaged lines left out, 0 problems; log left as it was\n"));
    QCOMPARE(file_bytes(session.csv()), file_bytes(session_.csv()));
    QVERIFY(!QFile::exists(session.csv() + ".bak"));
}

#include "tst_session_check.moc"
QTEST_MAIN(SessionCheckTest)
