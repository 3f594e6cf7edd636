// varelon_session export: a session recorded from the simulator over UDP, written as MKV,
// GPX and KML, and read back by ffprobe, ffmpeg, mkvmerge and GDAL's ogrinfo.

#include "CsvLog.h"
#include "SessionFiles.h"
#include "sessionfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

using namespace sessionfixture;

namespace {

// The frames asked of the recording; initTestCase accepts the session once at least 20 of them
// reached the log.
constexpr quint32 RECORDED_FRAMES = 45;

QJsonObject json_of(const Outcome &outcome)
{
    // Output that is not a JSON object yields an empty object, so the field checks after it fail
    // rather than crash.
    return QJsonDocument::fromJson(outcome.out.toUtf8()).object();
}

// Every coordinate triple in ogrinfo's WKT geometries, in the order they are printed.
struct Coordinate {
    // As close_to compares them, x is longitude, y latitude and z altitude, the order WKT prints
    // them.
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

QList<Coordinate> coordinates_in(const QString &wkt)
{
    QList<Coordinate> out;
    // Three numbers separated by single spaces; a comma ends a triple, so a line of points gives
    // one entry per point.
    static const QRegularExpression triple(QStringLiteral(R"(([-\d.e+]+) ([-\d.e+]+) ([-\d.e+]+))"));
    for (const QRegularExpressionMatch &m : triple.globalMatch(wkt))
        out.push_back({m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble()});
    return out;
}

// ogrinfo's features of one layer, each as its printed block.
QStringList ogr_features(const QString &path, const QString &layer)
{
    // A failing run gives no features, so the callers' size checks fail instead of reading error
    // text.
    const Outcome outcome = run_program(QStringLiteral("ogrinfo"), {"-ro", "-q", path, layer});
    if (outcome.code != 0)
        return {};
    // Each feature's block begins with a line starting OGRFeature; the piece before the first is
    // the layer's header and is dropped.
    QStringList features = outcome.out.split(QRegularExpression(QStringLiteral(R"(\n\s*OGRFeature)")));
    features.removeFirst();
    return features;
}

int field_int(const QString &feature, const QString &field)
{
    // -1 when the field is missing, which no segment number or count can equal.
    const QRegularExpression pattern(QStringLiteral(R"(%1 \(Integer\) = (\d+))").arg(field));
    const QRegularExpressionMatch match = pattern.match(feature);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QString field_text(const QString &feature, const QString &field)
{
    // Any type in the brackets; the capture runs to the end of the line only, since the dot does
    // not match a line feed; empty when absent.
    const QRegularExpression pattern(QStringLiteral(R"(%1 \(\w+\) = (.*))").arg(field));
    return pattern.match(feature).captured(1).trimmed();
}

// GDAL's "2024/01/01 12:00:05.5+00" (no fraction for whole seconds) in milliseconds.
qint64 ogr_time(const QString &text)
{
    // Only times GDAL marks as UTC with +00 are read; anything else becomes an empty string and so
    // -1.
    const QString utc = text.endsWith(QStringLiteral("+00")) ? text.chopped(3) : QString();
    // The fraction is parsed only when a dot is there, since GDAL prints whole seconds without
    // one.
    const QString format = utc.contains('.') ? QStringLiteral("yyyy/MM/dd hh:mm:ss.z") : QStringLiteral("yyyy/MM/dd hh:mm:ss");
    QDateTime time = QDateTime::fromString(utc, format);
    // Marks the parsed wall-clock time as UTC without shifting it, matching the logged
    // milliseconds.
    time.setTimeSpec(Qt::UTC);
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

bool close_to(const Coordinate &c, const FrameLine &line)
{
    // Degrees must agree to 1e-9 and the altitude to 1e-6 m, so the exports must keep the logged
    // values all but exactly.
    return std::fabs(c.x - line.lon) < 1e-9 && std::fabs(c.y - line.lat) < 1e-9 && std::fabs(c.z - line.alt) < 1e-6;
}

// Empty text expects nothing at all.
bool begins_with(const QString &text, const QString &start)
{
    // startsWith with an empty start is always true, so the empty case is handled apart.
    return start.isEmpty() ? text.isEmpty() : text.startsWith(start);
}

QList<FrameLine> parsed_lines(const QString &csv)
{
    // Only frame lines are kept, so index i is the i-th frame as the log lists it.
    QList<FrameLine> lines;
    for (const QByteArray &text : frame_lines(csv))
        lines << parse_line(text).frame;
    return lines;
}

} // namespace

class SessionExportTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void mkv_holds_every_frame_and_a_cue_each();
    void mkv_gives_back_the_recorded_bytes();
    void mkv_cues_show_each_frame_position();
    void mkvmerge_accepts_the_file();
    void gpx_reads_back_as_the_logged_track();
    void kml_reads_back_as_the_logged_track();
    void segments_data();
    void segments();
    void damaged_lines_are_left_out_and_reported();
    void command_line_data();
    void command_line();

private:
    QTemporaryDir dir_;
    Recorded session_;
    QList<FrameLine> lines_;
    // The export of initTestCase goes here; out() names each file after the session.
    QString out_dir_;
    // The one export run, whose files all the read-back cases share.
    Outcome export_;

    QString out(const QString &suffix) const { return QStringLiteral("%1/%2.%3").arg(out_dir_, session_.name, suffix); }
};

void SessionExportTest::initTestCase()
{
    QVERIFY(dir_.isValid());
    session_ = record_session(dir_.filePath(QStringLiteral("varelon_data")), RECORDED_FRAMES);
    QVERIFY(!session_.name.isEmpty());
    lines_ = parsed_lines(session_.csv());
    // Frames lost on the loopback are possible; a session with a handful is not useful.
    QVERIFY2(lines_.size() >= 20, qPrintable(QString::number(lines_.size())));
    out_dir_ = dir_.filePath(QStringLiteral("exported"));
    // One export serves every read-back case below.
    export_ = run_tool({QStringLiteral("export"), session_.folder(), QStringLiteral("--out"), out_dir_});
    QCOMPARE(export_.code, 0);
    // Both counts in the summary must equal the logged lines; the progress report goes to stderr.
    QVERIFY2(export_.out.startsWith(QStringLiteral("export: %1 frame lines, %1 frames in the video").arg(lines_.size())),
             qPrintable(export_.out));
    QVERIFY(export_.err.contains(QStringLiteral("export: %1/%1 frames").arg(lines_.size())));
    // Exactly the three files, no leftovers, listed in name order.
    QCOMPARE(QDir(out_dir_).entryList(QDir::Files),
             QStringList({session_.name + ".gpx", session_.name + ".kml", session_.name + ".mkv"}));
}

void SessionExportTest::mkv_holds_every_frame_and_a_cue_each()
{
    // -count_packets makes ffprobe count each stream's packets; it prints the count as a string,
    // hence toString before toInt.
    const QJsonObject probe = json_of(run_program(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-count_packets", "-show_streams", "-show_format", "-of", "json", out(QStringLiteral("mkv"))}));
    const QJsonArray streams = probe.value("streams").toArray();
    // The video stream first, then the text stream of the cues.
    QCOMPARE(streams.size(), 2);
    const QJsonObject video = streams[0].toObject();
    const QJsonObject text = streams[1].toObject();
    QCOMPARE(video.value("codec_name").toString(), QStringLiteral("mjpeg"));
    QCOMPARE(video.value("width").toInt(), 640);
    QCOMPARE(video.value("nb_read_packets").toString().toInt(), lines_.size());
    QCOMPARE(text.value("codec_type").toString(), QStringLiteral("subtitle"));
    QCOMPARE(text.value("nb_read_packets").toString().toInt(), lines_.size());

    const QJsonObject format = probe.value("format").toObject();
    QCOMPARE(format.value("format_name").toString(), QStringLiteral("matroska,webm"));
    QCOMPARE(format.value("tags").toObject().value("title").toString(), session_.name);
    // The first frame's time in UTC, with the milliseconds padded by three zeros to microseconds.
    QCOMPARE(format.value("tags").toObject().value("creation_time").toString(),
             QDateTime::fromMSecsSinceEpoch(lines_.first().time_ms, Qt::UTC)
                 .toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz000Z")));
    // The recorded span, and at most one frame's time more for the last frame shown.
    const double recorded_s = double(lines_.last().time_ms - lines_.first().time_ms) / 1000.0;
    // The span between the last two frames stands for how long the last frame is shown.
    const double last_frame_s = double(lines_.last().time_ms - lines_[lines_.size() - 2].time_ms) / 1000.0;
    const double duration_s = format.value("duration").toString().toDouble();
    // The 0.001 s lets the duration's rounding pass.
    QVERIFY2(duration_s >= recorded_s && duration_s <= recorded_s + last_frame_s + 0.001,
             qPrintable(QStringLiteral("%1 for %2").arg(duration_s).arg(recorded_s)));
}

void SessionExportTest::mkv_gives_back_the_recorded_bytes()
{
    QTemporaryDir frames;
    // Copying the video stream into image2 writes each packet unchanged to its own numbered file,
    // starting at 000001.
    const Outcome ffmpeg = run_program(QStringLiteral("ffmpeg"), {"-v", "error", "-i", out(QStringLiteral("mkv")), "-map",
                                                                  "0:v", "-c", "copy", "-f", "image2",
                                                                  frames.filePath(QStringLiteral("%06d.jpg"))});
    QVERIFY2(ffmpeg.code == 0, qPrintable(ffmpeg.err));
    QCOMPARE(QDir(frames.path()).entryList(QDir::Files).size(), lines_.size());
    for (int i = 0; i < lines_.size(); ++i) {
        const QByteArray recorded = file_bytes(QStringLiteral("%1/%2").arg(session_.folder(), lines_[i].file));
        QVERIFY(!recorded.isEmpty());
        // File i+1 must hold exactly the bytes of the i-th logged frame, so the export neither
        // re-encodes nor reorders.
        QVERIFY2(file_bytes(frames.filePath(QStringLiteral("%1.jpg").arg(i + 1, 6, 10, QLatin1Char('0')))) == recorded,
                 qPrintable(lines_[i].file));
    }
}

// Each cue as ffmpeg's SubRip writer gives it back: its time span and its text.
void SessionExportTest::mkv_cues_show_each_frame_position()
{
    const Outcome srt = run_program(QStringLiteral("ffmpeg"),
                                    {"-v", "error", "-i", out(QStringLiteral("mkv")), "-map", "0:s", "-f", "srt", "-"});
    QCOMPARE(srt.code, 0);
    // SubRip separates cues with one blank line; trimming first keeps a last empty piece out.
    const QStringList cues = srt.out.trimmed().split(QStringLiteral("\n\n"));
    QCOMPARE(cues.size(), lines_.size());
    // Times count from the first frame; e.g. a frame 33 ms after it is written 00:00:00,033.
    const auto srt_time = [](qint64 ms) {
        return QTime::fromMSecsSinceStartOfDay(int(ms)).toString(QStringLiteral("hh:mm:ss,zzz"));
    };
    // The last cue is skipped: each cue ends at the next frame's time, and the last frame has
    // none.
    for (int i = 0; i + 1 < lines_.size(); ++i) {
        const FrameLine &line = lines_[i];
        const QString expected = QStringLiteral("%1\n%2 --> %3\nlat %4, lon %5, alt %6 m")
                                     .arg(i + 1)
                                     .arg(srt_time(line.time_ms - lines_.first().time_ms),
                                          srt_time(lines_[i + 1].time_ms - lines_.first().time_ms),
                                          QString::number(line.lat, 'g', QLocale::FloatingPointShortest),
                                          QString::number(line.lon, 'g', QLocale::FloatingPointShortest),
                                          QString::number(line.alt, 'g', QLocale::FloatingPointShortest));
        QCOMPARE(cues[i], expected);
    }
}

void SessionExportTest::mkvmerge_accepts_the_file()
{
    // -J makes mkvmerge print its identification of the file as JSON.
    const Outcome mkvmerge = run_program(QStringLiteral("mkvmerge"), {"-J", out(QStringLiteral("mkv"))});
    QCOMPARE(mkvmerge.code, 0);
    const QJsonObject info = json_of(mkvmerge);
    QVERIFY(info.value("container").toObject().value("recognized").toBool());
    QVERIFY(info.value("container").toObject().value("supported").toBool());
    QVERIFY(info.value("errors").toArray().isEmpty());
    const QJsonArray tracks = info.value("tracks").toArray();
    QCOMPARE(tracks.size(), 2);
    QCOMPARE(tracks[0].toObject().value("properties").toObject().value("codec_id").toString(), QStringLiteral("V_MJPEG"));
    QCOMPARE(tracks[1].toObject().value("properties").toObject().value("codec_id").toString(),
             QStringLiteral("S_TEXT/UTF8"));
}

void SessionExportTest::gpx_reads_back_as_the_logged_track()
{
    // GDAL's GPX driver gives every track point as one feature of this layer.
    const QStringList points = ogr_features(out(QStringLiteral("gpx")), QStringLiteral("track_points"));
    QCOMPARE(points.size(), lines_.size());
    // A loaded machine may hold the recording up for more than 2 s: a new segment then.
    int segment = 0;
    for (int i = 0; i < points.size(); ++i) {
        // More than 2000 ms after the point before starts a new segment; exactly 2000 ms stays in
        // the same one.
        if (i > 0 && lines_[i].time_ms - lines_[i - 1].time_ms > 2000)
            ++segment;
        QCOMPARE(field_int(points[i], QStringLiteral("track_seg_id")), segment);
        // The text between POINT ( and ) holds longitude then latitude; the altitude comes from
        // the ele field.
        const QString point = points[i].section(QStringLiteral("POINT ("), 1).section(QLatin1Char(')'), 0, 0);
        const Coordinate c{point.section(' ', 0, 0).toDouble(), point.section(' ', 1, 1).toDouble(),
                           field_text(points[i], QStringLiteral("ele")).toDouble()};
        QVERIFY2(close_to(c, lines_[i]), qPrintable(points[i]));
        QCOMPARE(ogr_time(field_text(points[i], QStringLiteral("time"))), lines_[i].time_ms);
    }
}

void SessionExportTest::kml_reads_back_as_the_logged_track()
{
    const QStringList features = ogr_features(out(QStringLiteral("kml")), session_.name);
    // The session's layer holds three features: the track line, its start and its end.
    QCOMPARE(features.size(), 3);
    QCOMPARE(field_text(features[0], QStringLiteral("Name")), QStringLiteral("Track"));
    // Reads the coordinates after the geometry's type word, one per logged line in order.
    const QList<Coordinate> track = coordinates_in(features[0].section(QStringLiteral("STRING"), 1));
    QCOMPARE(track.size(), lines_.size());
    for (int i = 0; i < track.size(); ++i)
        QVERIFY(close_to(track[i], lines_[i]));
    QCOMPARE(field_text(features[1], QStringLiteral("Name")), QStringLiteral("Start"));
    QVERIFY(close_to(coordinates_in(features[1].section(QStringLiteral("POINT"), 1)).value(0), lines_.first()));
    QCOMPARE(field_text(features[2], QStringLiteral("Name")), QStringLiteral("End"));
    QVERIFY(close_to(coordinates_in(features[2].section(QStringLiteral("POINT"), 1)).value(0), lines_.last()));
}

// Tracks written as a log alone (the tracks need no frames), with gaps in time and
// unusable positions; the segments as GDAL reads them from the GPX (points per segment)
// and from the KML (the track's parts, a lone point as a point).
void SessionExportTest::segments_data()
{
    // A row's time is its offset from a fixed start; nan, inf and values beyond range make a point
    // unusable.
    QTest::addColumn<QStringList>("points"); // "ms lat lon alt", ms after the first frame
    QTest::addColumn<QList<int>>("segments");
    const QString a = QStringLiteral(" 39.9 116.4 120");
    // 1000 to 3000 ms is a gap of exactly 2 s, so all three points stay in one segment.
    QTest::newRow("one segment") << QStringList{"0" + a, "1000" + a, "3000" + a} << QList<int>{3};
    // 1000 to 3001 ms is 2001 ms, just over the limit, so the track splits into two pairs.
    QTest::newRow("gap over 2 s") << QStringList{"0" + a, "1000" + a, "3001" + a, "3100" + a} << QList<int>{2, 2};
    // The third point is earlier than the second, which also starts a new segment.
    QTest::newRow("time going back") << QStringList{"0" + a, "1000" + a, "500" + a} << QList<int>{2, 1};
    // The NaN point is left out and the track splits where it was.
    QTest::newRow("NaN latitude") << QStringList{"0" + a, "10 nan 116.4 120", "20" + a, "30" + a} << QList<int>{1, 2};
    QTest::newRow("infinite altitude") << QStringList{"0" + a, "10" + a, "20 39.9 116.4 inf", "30" + a, "40" + a}
                                       << QList<int>{2, 2};
    // A latitude past 90 drops the first point, so the two after it form the only segment.
    QTest::newRow("latitude out of range") << QStringList{"0 90.5 116.4 120", "10" + a, "20" + a} << QList<int>{2};
    QTest::newRow("longitude out of range") << QStringList{"0" + a, "10 39.9 -180.001 120", "20" + a}
                                            << QList<int>{1, 1};
    // The gap falls at the unusable point; the track splits there only once.
    QTest::newRow("gap while unusable") << QStringList{"0" + a, "10 nan nan nan", "5000" + a, "5010" + a}
                                        << QList<int>{1, 2};
    // With no usable point there is no segment, and the KML holds a single feature.
    QTest::newRow("nothing usable") << QStringList{"0 nan nan nan", "10 -inf 0 0"} << QList<int>{};
}

void SessionExportTest::segments()
{
    QFETCH(QStringList, points);
    QFETCH(QList<int>, segments);
    QTemporaryDir data;
    // A log alone in its own folder; the tracks need no frames.
    const Recorded track{data.path(), QStringLiteral("20240101_120000")};
    QVERIFY(QDir().mkpath(track.folder()));
    QByteArray log = CSV_HEADER + '\n';
    for (int i = 0; i < points.size(); ++i) {
        const QStringList f = points[i].split(QLatin1Char(' '));
        // Times are a fixed start plus the row's offset in ms, and each row names a frame file
        // that need not exist.
        log += QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                   .arg(i).arg(csv_timestamp(1704110400000 + f[0].toLongLong()), f[1], f[2], f[3], frame_file_name(i))
                   .toUtf8();
    }
    QVERIFY(write_file(track.csv(), log));
    // Asking only for GPX and KML leaves out the video, which would need frames; without --out the
    // files land beside the session folder.
    const Outcome outcome = run_tool({QStringLiteral("export"), track.folder(), QStringLiteral("--gpx"), QStringLiteral("--kml")});
    QCOMPARE(outcome.code, 0);

    QList<int> gpx_segments;
    for (const QString &point : ogr_features(data.filePath(track.name + ".gpx"), QStringLiteral("track_points"))) {
        const int segment = field_int(point, QStringLiteral("track_seg_id"));
        // Segment ids count up from 0 in point order, so a new id opens a new counter.
        if (segment == gpx_segments.size())
            gpx_segments << 0;
        ++gpx_segments.last();
    }
    QCOMPARE(gpx_segments, segments);

    const QStringList kml = ogr_features(data.filePath(track.name + ".kml"), track.name);
    QList<int> kml_parts;
    // The innermost brackets of the track's geometry hold one part each.
    static const QRegularExpression part(QStringLiteral(R"(\(([^()]+)\))"));
    for (const QRegularExpressionMatch &m : part.globalMatch(kml.value(0).section(QStringLiteral("Z ("), 1)))
        kml_parts << int(coordinates_in(m.captured(1)).size());
    QCOMPARE(kml_parts, segments);
    // Start and End points follow the track only when it has points.
    QCOMPARE(kml.size(), segments.isEmpty() ? 1 : 3);
}

void SessionExportTest::damaged_lines_are_left_out_and_reported()
{
    QTemporaryDir data;
    const Recorded damaged = copy_session(session_, data.path());
    QList<QByteArray> lines = file_bytes(damaged.csv()).split('\n');
    // Index 3 is frame 2's line; cutting at the last comma leaves five fields.
    lines[3] = lines[3].left(lines[3].lastIndexOf(','));   // five fields
    // Frame 4's line copied after itself makes the same frame appear twice.
    lines.insert(6, lines[5]);                             // a frame twice
    QVERIFY(QFile::remove(damaged.folder() + "/" + lines_[9].file));
    QVERIFY(write_file(damaged.csv(), lines.join('\n')));

    const Outcome outcome = run_tool({QStringLiteral("export"), damaged.folder(), QStringLiteral("--mkv")});
    // Lines and frames left out are problems, so the export still writes the video yet exits 1.
    QCOMPARE(outcome.code, 1);
    const QString csv = QStringLiteral("session_%1.csv").arg(damaged.name);
    const QStringList problems = outcome.out.split(QLatin1Char('\n')).mid(0, 3);
    QCOMPARE(problems[0], QStringLiteral("%1 line 4: expected 6 fields, found 5").arg(csv));
    QCOMPARE(problems[1], QStringLiteral("%1 line 7: frame %2 after frame %2: left out").arg(csv).arg(lines_[4].frame_id));
    // The message names the frame by absolute path.
    QVERIFY2(problems[2].startsWith(QStringLiteral("cannot read %1/%2").arg(QFileInfo(damaged.folder()).absoluteFilePath(), lines_[9].file))
                 && problems[2].endsWith(QStringLiteral(": frame left out of the video")),
             qPrintable(problems[2]));
    const QJsonObject probe = json_of(run_program(QStringLiteral("ffprobe"),
                                                  {"-v", "error", "-count_packets", "-show_streams", "-of", "json",
                                                   data.filePath(damaged.name + ".mkv")}));
    // The five-field line and the missing frame are left out and the copy adds nothing, so two
    // fewer frames than logged.
    QCOMPARE(probe.value("streams").toArray()[0].toObject().value("nb_read_packets").toString().toInt(),
             lines_.size() - 2);
}

// The program itself: its exit status and where its words go.
void SessionExportTest::command_line_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out_start");
    QTest::addColumn<QString>("err_start");
    // SESSION is replaced by the recorded folder in command_line.
    const QString folder = QStringLiteral("SESSION");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: varelon_session COMMAND" << "";
    QTest::newRow("export help") << QStringList{"export", "--help"} << 0 << "Usage: varelon_session export" << "";
    QTest::newRow("check help") << QStringList{"check", "-h"} << 0 << "Usage: varelon_session check" << "";
    QTest::newRow("repair help") << QStringList{"repair", "--help"} << 0 << "Usage: varelon_session repair" << "";
    // Usage errors exit 2 and go to stderr with the usage text; help goes to stdout with 0.
    QTest::newRow("nothing") << QStringList{} << 2 << "" << "varelon_session: no command\n\nUsage: varelon_session COMMAND";
    QTest::newRow("unknown command") << QStringList{"play", folder} << 2 << ""
                                     << "varelon_session: unknown command 'play'";
    QTest::newRow("unknown option") << QStringList{"check", "--mkv", folder} << 2 << ""
                                    << "varelon_session: Unknown option 'mkv'.\n\nUsage: varelon_session check";
    QTest::newRow("no folder") << QStringList{"export", "--gpx"} << 2 << ""
                               << "varelon_session: expected one SESSION_FOLDER, got 0";
    QTest::newRow("two folders") << QStringList{"check", folder, folder} << 2 << ""
                                 << "varelon_session: expected one SESSION_FOLDER, got 2";
    QTest::newRow("no such folder") << QStringList{"repair", "/nonexistent/20240101_120000"} << 2 << ""
                                    << "varelon_session: not a session folder: /nonexistent/20240101_120000";
    QTest::newRow("check of a whole session") << QStringList{"check", folder} << 0 << "check: " << "";
}

void SessionExportTest::command_line()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, out_start);
    QFETCH(QString, err_start);
    // Every argument holding SESSION gets the recorded folder; the others stay as written.
    arguments.replaceInStrings(QStringLiteral("SESSION"), session_.folder());
    // Runs the built program itself, whose path the build gives.
    const Outcome outcome = run_program(QStringLiteral(VARELON_SESSION_PATH), arguments);
    QCOMPARE(outcome.code, code);
    QVERIFY2(begins_with(outcome.out, out_start), qPrintable(outcome.out));
    QVERIFY2(begins_with(outcome.err, err_start), qPrintable(outcome.err));
}

#include "tst_session_export.moc"
QTEST_MAIN(SessionExportTest)
