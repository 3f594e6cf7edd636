/*
 * Tests DataLogger and save_geotagged_jpeg. Each test builds a logger on a temporary data folder,
 * starts sessions, saves frames and statistics, then checks the folders, the CSV log's exact
 * lines, the JPEG bytes, the EXIF tags, and the product's log lines captured by LogCapture.
 * initTestCase first sets a zone eight hours east of UTC and a German locale, and every later test
 * depends on that setup. Session names come from the clock, so the helpers accept any name the
 * clock could have given during a span of seconds. FileSizeLimit imitates a full disk, and
 * exiftool, when installed, reads the tags a second time independently.
 */
#include "DataLogger.h"
#include "GeoTag.h"
#include "exiftags.h"
#include "testsupport.h"

#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <cmath>
#include <csignal>
#include <ctime>
#include <limits>
#include <sys/resource.h>

using testsupport::encode_image;
using testsupport::LogCapture;
using testsupport::solid_image;

namespace {

// Every session log must start with this line; its six columns are the six fields check_frame_line
// splits a frame row into.
const QString HEADER = QStringLiteral("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile");
// Used as positions and as loss to check how such values are written as text and that such
// positions get no GPS tags.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Session names are local times; setting up for a few seconds ahead covers the call.
constexpr int SETUP_WINDOW_SECS = 5;

// A session base name is 15 characters in local time, which is why
// never_overwrites_an_earlier_session takes session.left(15). Under the zone set in initTestCase,
// 0 seconds gives "19700101_080000".
QString name_at(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyyMMdd_hhmmss"));
}

// The names the clock can have given a session started between the two moments.
QStringList names_between(qint64 from_secs, qint64 to_secs)
{
    // Both ends are included: from 100 to 102 gives three names, because a call that straddles a
    // second boundary may take either second.
    QStringList names;
    for (qint64 secs = from_secs; secs <= to_secs; ++secs)
        names << name_at(secs);
    return names;
}

qint64 now_secs()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The product's log messages wrap paths and session names in double quotes, so expected lines are
// built the same way.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The log lies beside the session folder in the data folder, not inside it, for example
// data/session_X.csv next to data/X/.
QString log_of(const QString &data, const QString &session)
{
    return QStringLiteral("%1/session_%2.csv").arg(data, session);
}

QByteArray file_bytes(const QString &path)
{
    // A missing or unreadable file gives empty bytes, so a comparison with expected content fails
    // instead of aborting.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The log's lines; a log that does not end every line with a single line feed comes
// back as one line saying so, which no expected content matches.
QStringList log_lines(const QString &path)
{
    const QString text = QString::fromUtf8(file_bytes(path));
    // Rejects CRLF endings and a last line with no newline; an empty file also ends up here
    // because it does not end with '\n'.
    if (!text.endsWith(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        return {QStringLiteral("malformed log: ") + text};
    // chopped(1) drops the final newline, so "A\nB\n" gives {"A", "B"} with no empty last entry.
    return text.chopped(1).split(QLatin1Char('\n'));
}

QStringList entries(const QString &folder)
{
    // Hidden and system entries are included so a leftover temporary file would show; sorting by
    // name keeps comparisons stable.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

void check_frame_line(const QString &line, const QStringList &expected, qint64 from_ms, qint64 to_ms)
{
    // expected holds the frame number, latitude, longitude, altitude and file name; the timestamp
    // column (index 1) is skipped there and checked on its own below.
    const QStringList fields = line.split(QLatin1Char(','));
    QCOMPARE(fields.size(), 6);
    QCOMPARE(fields[0], expected[0]);
    QCOMPARE(fields.mid(2), expected.mid(1));

    // The timestamp must be whole seconds, a dot and exactly three digits, so a locale-formatted
    // "1700000000,123" fails.
    const QRegularExpressionMatch time = QRegularExpression(QStringLiteral(R"(^(\d+)\.(\d{3})$)")).match(fields[1]);
    QVERIFY2(time.hasMatch(), qPrintable(fields[1]));
    // "1700000000.123" becomes 1700000000123 ms, which must lie inside the window the caller
    // measured around its save calls.
    const qint64 ms = time.captured(1).toLongLong() * 1000 + time.captured(2).toLongLong();
    QVERIFY(ms >= from_ms && ms <= to_ms);
}

// Pixels that JPEG cannot squeeze below a few kilobytes.
QImage noise_image(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed makes the pixels the same on every run, so an encoded size measured once
    // holds every time.
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, random.generate());
    }
    return image;
}

// The JPEG with its EXIF segment taken out: what the encoder wrote before the tags went in.
QByteArray without_exif(const QByteArray &jpeg)
{
    const auto byte_at = [&](qsizetype i) { return uchar(jpeg.at(i)); };
    // Starts with the SOI marker, the first two bytes, and then walks the marker segments that
    // follow it.
    QByteArray out = jpeg.left(2);
    qsizetype pos = 2;
    // Marker segments up to the start of the scan, each with its 16-bit big-endian length.
    while (pos + 4 <= jpeg.size() && byte_at(pos) == 0xFF && byte_at(pos + 1) != 0xDA) {
        // The stored length counts its own two bytes but not the marker; FF E0 00 10 therefore
        // spans 2 + 16 = 18 bytes.
        const qsizetype length = 2 + (byte_at(pos + 2) << 8 | byte_at(pos + 3));
        const QByteArray segment = jpeg.mid(pos, length);
        // Only APP1 segments whose payload opens with "Exif\0\0" (offset 4, after marker and
        // length) are dropped, and any other APP1 segment is kept.
        if (byte_at(pos + 1) != 0xE1 || segment.mid(4, 6) != QByteArray("Exif\0\0", 6))
            out += segment;
        pos += length;
    }
    // From the scan start onward the bytes are copied unchanged.
    return out + jpeg.mid(pos);
}

// A frame as the recorder must write it: the quality-90 encoding of the image, with an
// EXIF segment added and nothing else changed.
void check_recorded_frame(const QString &path, const QImage &image)
{
    const QByteArray bytes = file_bytes(path);
    const QByteArray encoded = encode_image(image, "JPEG", 90);
    // The file must be strictly bigger than Qt's own quality-90 encoding, and equal to it once the
    // EXIF segment is removed. Any other quality, re-encoding or extra segment therefore fails.
    QVERIFY2(bytes.size() > encoded.size(), "no EXIF segment");
    QCOMPARE(without_exif(bytes), encoded);
}

// The time the tags give for the frame, as local time with milliseconds.
QDateTime tagged_time(const exiftags::Tags &tags)
{
    // Joins the two tags, for example "2024:12:14 09:05:07" + "." + "042", and parses the result
    // as local time. A missing tag gives an invalid QDateTime.
    return QDateTime::fromString(tags.text.value("Exif.Photo.DateTimeOriginal") + "."
                                     + tags.text.value("Exif.Photo.SubSecTimeOriginal"),
                                 QStringLiteral("yyyy:MM:dd hh:mm:ss.zzz"));
}

// What exiftool, a reader independent of the library that wrote the tags, finds in the
// file; -n gives signed decimal degrees and metres (the references applied).
QJsonObject exiftool_tags(const QString &exiftool, const QString &path)
{
    QProcess process;
    // With -json, exiftool prints an array holding one object per file, and this reads the first
    // one.
    process.start(exiftool, {"-n", "-json", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude", "-GPSLatitudeRef",
                             "-GPSLongitudeRef", "-GPSAltitudeRef", "-GPSMapDatum", "-GPSVersionID",
                             "-DateTimeOriginal", "-SubSecTimeOriginal", path});
    // A timeout, crash or nonzero exit gives an empty object, which the caller reports as a
    // failure.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(process.readAllStandardOutput()).array().at(0).toObject();
}

QStringList gps_keys(const QJsonObject &object)
{
    // exiftool names every GPS tag with a "GPS" prefix, so an empty result means the frame carries
    // no position.
    return object.keys().filter(QRegularExpression(QStringLiteral("^GPS")));
}

// The three ways a frame save is made to fail in failed_frame_keeps_its_number.
enum class Failure { NullImage, FolderInTheWay, WriteCutShort };

// The 64x64 noise frame encodes to more than this, as asserted in the test, so the write stops
// part-way through the file.
constexpr qsizetype FILE_SIZE_LIMIT = 1024;

// While it lives, no file of this process may grow past FILE_SIZE_LIMIT bytes: a write
// beyond it fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    FileSizeLimit()
    {
        // The current limit is saved so the destructor can restore it; the limit applies to the
        // whole process.
        getrlimit(RLIMIT_FSIZE, &saved_);
        // With SIGXFSZ ignored, an oversize write returns EFBIG instead of killing the test run.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered; the hard limit is kept, so raising the soft limit back
        // later is allowed.
        const rlimit limit{rlim_t(FILE_SIZE_LIMIT), saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

} // namespace

// Registers Failure as a metatype so it can serve as a data column.
Q_DECLARE_METATYPE(Failure)

class DataLoggerTest : public QObject {
    Q_OBJECT

private slots:
    // Each *_data slot supplies rows, and the test slot of the same name runs once per row.
    void initTestCase();
    void creates_missing_data_folder();
    void retries_data_folder_at_session_start();
    void records_frames_with_their_position();
    void writes_positions_exactly_data();
    void writes_positions_exactly();
    void writes_statistics_lines_data();
    void writes_statistics_lines();
    void writes_nothing_without_session();
    void failed_frame_keeps_its_number_data();
    void failed_frame_keeps_its_number();
    void sessions_in_a_row_keep_their_recordings();
    void never_overwrites_an_earlier_session_data();
    void never_overwrites_an_earlier_session();
    void session_folder_cannot_be_made();
    void log_cannot_be_opened();
    void lost_session_folder_is_made_again_data();
    void lost_session_folder_is_made_again();
    void frames_carry_their_position_data();
    void frames_carry_their_position();
    void tags_carry_the_given_time_data();
    void tags_carry_the_given_time();
};

void DataLoggerTest::initTestCase()
{
    // A zone away from UTC shows that session names use local time, and a locale with a
    // decimal comma shows that the log does not follow the locale.
    qputenv("TZ", "CST-8");
    tzset();
    // Under this locale 0.5 would read "0,5", so any locale-dependent formatting in the log would
    // break the expected lines.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void DataLoggerTest::creates_missing_data_folder()
{
    QTemporaryDir tmp;
    LogCapture log;

    const QString nested = tmp.path() + "/a/b/varelon_data";
    // The constructor creates missing parent folders too, and writes nothing into the data folder
    // until a session starts.
    DataLogger created(nested);
    QVERIFY(QFileInfo(nested).isDir());
    QCOMPARE(entries(nested), QStringList());

    const QString existing = tmp.path() + "/existing";
    QVERIFY(QDir().mkdir(existing));
    QFile earlier(existing + "/earlier.txt");
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("kept");
    earlier.close();
    // An existing data folder is reused, and the files already in it are left as they were.
    DataLogger reused(existing);
    QCOMPARE(entries(existing), QStringList{"earlier.txt"});
    QCOMPARE(file_bytes(existing + "/earlier.txt"), QByteArray("kept"));

    QCOMPARE(log.lines(QtWarningMsg), QStringList());
}

void DataLoggerTest::retries_data_folder_at_session_start()
{
    QTemporaryDir tmp;
    const QString blocker = tmp.path() + "/blocker";
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    LogCapture log;
    const QString data = blocker + "/varelon_data";
    // A regular file stands where a parent folder must be, so the data folder cannot be made; the
    // constructor still logs no warning.
    DataLogger logger(data);
    QVERIFY(!QFileInfo::exists(data));
    QCOMPARE(log.lines(QtWarningMsg), QStringList());

    // Once the obstacle is gone, start_session creates the data folder itself before making the
    // session folder.
    QVERIFY(QFile::remove(blocker));
    const QString session = logger.start_session();
    QVERIFY(!session.isEmpty());
    QVERIFY(QFileInfo(data + "/" + session).isDir());
    QCOMPARE(log.lines(QtInfoMsg), QStringList{"会话已启动: " + quoted(session)});
}

void DataLoggerTest::records_frames_with_their_position()
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + "/varelon_data";
    LogCapture log;
    DataLogger logger(data);

    const qint64 before = now_secs();
    const QString session = logger.start_session();
    // The name has to match a second between the two clock readings.
    QVERIFY2(names_between(before, now_secs()).contains(session), qPrintable(session));
    QCOMPARE(log.lines(QtInfoMsg), QStringList{"会话已启动: " + quoted(session)});
    // Starting a session creates only its folder and its log.
    QCOMPARE(entries(data), QStringList({session, "session_" + session + ".csv"}));

    const QImage red = solid_image(64, 48, Qt::red);
    const QImage blue = solid_image(32, 24, Qt::blue);
    const qint64 from_ms = QDateTime::currentMSecsSinceEpoch();
    // Frames are numbered from 000000 with six digits, and the log row's first field is that same
    // number.
    QVERIFY(logger.save_frame(red, 39.904211, 116.407395, 43.5));
    // The statistics line lands between the two frame rows, in call order.
    logger.save_stats(25, 1200, 0.5);
    QVERIFY(logger.save_frame(blue, -33.86882, -151.209296, -12.25));
    const qint64 to_ms = QDateTime::currentMSecsSinceEpoch();

    // Read while the session is open: every line must already have left the process.
    const QStringList lines = log_lines(log_of(data, session));
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], HEADER);
    check_frame_line(lines[1], {"0", "39.904211", "116.407395", "43.5", "frame_000000.jpg"}, from_ms, to_ms);
    QCOMPARE(lines[2], QStringLiteral("# FPS: 25, KB/s: 1200, PacketLoss: 0.5%"));
    check_frame_line(lines[3], {"1", "-33.86882", "-151.209296", "-12.25", "frame_000001.jpg"}, from_ms, to_ms);

    const QString folder = data + "/" + session;
    QCOMPARE(entries(folder), QStringList({"frame_000000.jpg", "frame_000001.jpg"}));
    check_recorded_frame(folder + "/frame_000000.jpg", red);
    check_recorded_frame(folder + "/frame_000001.jpg", blue);

    logger.end_session();
    // Closing the session adds nothing, so every line must have been written already while the
    // session was open.
    QCOMPARE(log_lines(log_of(data, session)), lines);
    QCOMPARE(log.lines(QtWarningMsg), QStringList());
}

void DataLoggerTest::writes_positions_exactly_data()
{
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("alt");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("survey position") << 39.904211 << 116.407395 << 43.5
                                     << QStringList{"39.904211", "116.407395", "43.5"};
    // Each expected text is the shortest one that reads back to the same double: 0.1 + 0.2 needs
    // 17 digits, while 8848.86 keeps its short form.
    QTest::newRow("full precision") << 0.1 + 0.2 << 1.0 / 3.0 << 8848.86
                                    << QStringList{"0.30000000000000004", "0.3333333333333333", "8848.86"};
    QTest::newRow("whole numbers") << 40.0 << -120.0 << 123456789.0 << QStringList{"40", "-120", "123456789"};
    // Exponents appear with at least two digits and whole numbers with no decimal point.
    QTest::newRow("tiny and huge") << 1e-7 << 1.5e300 << 0.0 << QStringList{"1e-07", "1.5e+300", "0"};
    // Lowercase nan and inf, without locale influence.
    QTest::newRow("not a number and infinities") << NaN << INF << -INF << QStringList{"nan", "inf", "-inf"};
}

void DataLoggerTest::writes_positions_exactly()
{
    QFETCH(double, lat);
    QFETCH(double, lon);
    QFETCH(double, alt);
    QFETCH(QStringList, texts);

    QTemporaryDir tmp;
    DataLogger logger(tmp.path());
    const QString session = logger.start_session();
    QVERIFY(logger.save_frame(solid_image(8, 8, Qt::green), lat, lon, alt));

    const QStringList lines = log_lines(log_of(tmp.path(), session));
    QCOMPARE(lines.size(), 2);
    const QStringList fields = lines[1].split(QLatin1Char(','));
    QCOMPARE(fields.size(), 6);
    QCOMPARE(fields.mid(2, 3), texts);

    // Each written field must parse back to the exact value; NaN is checked with isnan because NaN
    // never equals itself.
    const double values[] = {lat, lon, alt};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const double back = fields[2 + i].toDouble(&ok);
        QVERIFY(ok);
        QVERIFY2(back == values[i] || (std::isnan(back) && std::isnan(values[i])), qPrintable(fields[2 + i]));
    }
}

void DataLoggerTest::writes_statistics_lines_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("kbs");
    QTest::addColumn<double>("loss");
    QTest::addColumn<QString>("line");

    QTest::newRow("typical") << 25 << 1200 << 0.5 << "# FPS: 25, KB/s: 1200, PacketLoss: 0.5%";
    // The loss keeps every significant digit, as the positions do.
    QTest::newRow("full precision loss") << 0 << 0 << 12.345678901 << "# FPS: 0, KB/s: 0, PacketLoss: 12.345678901%";
    // The minimum int is written in full, as -2147483648, with no overflow in formatting.
    QTest::newRow("negative rates") << -1 << std::numeric_limits<int>::min() << 100.0
                                    << "# FPS: -1, KB/s: -2147483648, PacketLoss: 100%";
    QTest::newRow("not a number") << 30 << 900 << NaN << "# FPS: 30, KB/s: 900, PacketLoss: nan%";
}

void DataLoggerTest::writes_statistics_lines()
{
    QFETCH(int, fps);
    QFETCH(int, kbs);
    QFETCH(double, loss);
    QFETCH(QString, line);

    QTemporaryDir tmp;
    DataLogger logger(tmp.path());
    const QString session = logger.start_session();
    logger.save_stats(fps, kbs, loss);
    QCOMPARE(log_lines(log_of(tmp.path(), session)), QStringList({HEADER, line}));
}

void DataLoggerTest::writes_nothing_without_session()
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + "/varelon_data";
    const QImage image = solid_image(8, 8, Qt::green);
    LogCapture log;
    DataLogger logger(data);

    // end_session without a session does nothing, and save_frame reports failure while writing no
    // file.
    logger.end_session();
    QVERIFY(!logger.save_frame(image, 1.0, 2.0, 3.0));
    logger.save_stats(25, 1200, 0.5);
    QCOMPARE(entries(data), QStringList());

    const QString session = logger.start_session();
    // After end_session the logger again counts as having no session, so later saves and
    // statistics are dropped and a second end_session is harmless.
    logger.end_session();
    QVERIFY(!logger.save_frame(image, 1.0, 2.0, 3.0));
    logger.save_stats(25, 1200, 0.5);
    logger.end_session();
    QCOMPARE(entries(data), QStringList({session, "session_" + session + ".csv"}));
    QCOMPARE(entries(data + "/" + session), QStringList());
    // The closed log keeps just its header, because nothing after end_session reaches it.
    QCOMPARE(log_lines(log_of(data, session)), QStringList{HEADER});
    QCOMPARE(log.lines(QtWarningMsg), QStringList());
}

void DataLoggerTest::failed_frame_keeps_its_number_data()
{
    QTest::addColumn<Failure>("failure");

    QTest::newRow("null image") << Failure::NullImage;
    QTest::newRow("folder standing at the frame's name") << Failure::FolderInTheWay;
    QTest::newRow("disk refuses the rest half-way") << Failure::WriteCutShort;
}

void DataLoggerTest::failed_frame_keeps_its_number()
{
    QFETCH(Failure, failure);

    QTemporaryDir tmp;
    LogCapture log;
    DataLogger logger(tmp.path());
    const QString session = logger.start_session();
    const QString folder = tmp.path() + "/" + session;
    const QString first = folder + "/frame_000000.jpg";
    const QImage image = noise_image(64, 64);
    // The encoding must exceed FILE_SIZE_LIMIT so that the WriteCutShort case really cuts the
    // write short.
    QVERIFY(encode_image(image, "JPEG", 90).size() > FILE_SIZE_LIMIT);

    if (failure == Failure::FolderInTheWay) {
        // A folder at the frame's path keeps the file from being created there.
        QVERIFY(QDir().mkdir(first));
        QVERIFY(!logger.save_frame(image, 1.0, 2.0, 3.0));
        QVERIFY(QDir().rmdir(first));
    } else if (failure == Failure::WriteCutShort) {
        // The limit holds only inside this block, so the retry below writes normally.
        FileSizeLimit limit;
        QVERIFY(!logger.save_frame(image, 1.0, 2.0, 3.0));
    } else {
        QVERIFY(!logger.save_frame(QImage(), 1.0, 2.0, 3.0));
    }
    // A null image fails without a warning; the other two failures each log one warning that names
    // the frame's path.
    QCOMPARE(log.lines(QtWarningMsg),
             failure == Failure::NullImage ? QStringList() : QStringList{"无法保存图像: " + quoted(first)});
    // Neither a truncated frame nor a half-written temporary file is left behind.
    QCOMPARE(entries(folder), QStringList());

    // The retry again gets frame_000000, so a failed save uses no number and writes no log row.
    QVERIFY(logger.save_frame(image, 1.0, 2.0, 3.0));
    QCOMPARE(entries(folder), QStringList{"frame_000000.jpg"});
    check_recorded_frame(first, image);
    const QStringList lines = log_lines(log_of(tmp.path(), session));
    QCOMPARE(lines.size(), 2);
    // Any time is accepted here, because only the fields matter in this test.
    check_frame_line(lines[1], {"0", "1", "2", "3", "frame_000000.jpg"}, 0, std::numeric_limits<qint64>::max());
}

void DataLoggerTest::sessions_in_a_row_keep_their_recordings()
{
    QTemporaryDir tmp;
    const QString data = tmp.path();
    const QImage red = solid_image(16, 16, Qt::red);
    const QImage green = solid_image(16, 16, Qt::green);
    const QImage blue = solid_image(16, 16, Qt::blue);
    LogCapture log;
    DataLogger logger(data);

    const QString first = logger.start_session();
    const QString second = logger.start_session();
    // The first log is closed by the second start, header and all.
    QCOMPARE(log_lines(log_of(data, first)), QStringList{HEADER});

    QVERIFY(logger.save_frame(red, 1.0, 1.0, 1.0));
    QVERIFY(logger.save_frame(green, 2.0, 2.0, 2.0));
    const QString third = logger.start_session();
    QVERIFY(logger.save_frame(blue, 3.0, 3.0, 3.0));
    logger.end_session();

    // Three starts within the same second still give three distinct names.
    QCOMPARE(QSet<QString>({first, second, third}).size(), 3);
    QCOMPARE(log.lines(QtInfoMsg), QStringList({"会话已启动: " + quoted(first), "会话已启动: " + quoted(second),
                                                "会话已启动: " + quoted(third)}));

    QCOMPARE(entries(data + "/" + first), QStringList());
    // Each session numbers its frames from 000000 again.
    QCOMPARE(entries(data + "/" + second), QStringList({"frame_000000.jpg", "frame_000001.jpg"}));
    check_recorded_frame(data + "/" + second + "/frame_000000.jpg", red);
    QCOMPARE(entries(data + "/" + third), QStringList{"frame_000000.jpg"});
    check_recorded_frame(data + "/" + third + "/frame_000000.jpg", blue);

    const QStringList second_lines = log_lines(log_of(data, second));
    QCOMPARE(second_lines.size(), 3);
    QVERIFY(second_lines[1].startsWith("0,") && second_lines[2].startsWith("1,"));
    const QStringList third_lines = log_lines(log_of(data, third));
    QCOMPARE(third_lines.size(), 2);
    QVERIFY(third_lines[1].startsWith("0,") && third_lines[1].endsWith(",3,3,3,frame_000000.jpg"));
}

void DataLoggerTest::never_overwrites_an_earlier_session_data()
{
    QTest::addColumn<QStringList>("taken_folders");
    QTest::addColumn<QStringList>("taken_logs");
    QTest::addColumn<QString>("suffix");

    QTest::newRow("name free") << QStringList() << QStringList() << QString();
    // An empty string stands for the bare base name and "_2" for base_2. A name counts as taken
    // when either its folder or its log exists.
    QTest::newRow("folder taken") << QStringList{""} << QStringList() << "_2";
    QTest::newRow("log taken") << QStringList() << QStringList{""} << "_2";
    // base and base_3 are taken as folders and base_2 as a log, so the first free number is 4.
    QTest::newRow("numbered names taken") << QStringList{"", "_3"} << QStringList{"_2"} << "_4";
    // The lowest free number is used even when a higher one is taken: base and base_3 taken gives
    // base_2.
    QTest::newRow("first gap is used") << QStringList{"", "_3"} << QStringList() << "_2";
}

// Earlier sessions are laid out for every second the call can fall into.
void DataLoggerTest::never_overwrites_an_earlier_session()
{
    QFETCH(QStringList, taken_folders);
    QFETCH(QStringList, taken_logs);
    QFETCH(QString, suffix);

    QTemporaryDir tmp;
    const QString data = tmp.path();
    const qint64 setup = now_secs();
    // Six seconds of names, setup through setup + 5, are prepared so the call cannot fall outside
    // them.
    const QStringList bases = names_between(setup, setup + SETUP_WINDOW_SECS);
    for (const QString &base : bases) {
        for (const QString &taken : taken_folders) {
            QVERIFY(QDir().mkdir(data + "/" + base + taken));
            QFile frame(data + "/" + base + taken + "/frame_000000.jpg");
            QVERIFY(frame.open(QIODevice::WriteOnly) && frame.write("earlier frame") > 0);
        }
        for (const QString &taken : taken_logs) {
            QFile earlier(log_of(data, base + taken));
            QVERIFY(earlier.open(QIODevice::WriteOnly) && earlier.write("earlier log\n") > 0);
        }
    }

    LogCapture log;
    DataLogger logger(data);
    const QString session = logger.start_session();
    // If the clock moved past the prepared window, the expected suffix would be meaningless, so
    // the test fails instead.
    QVERIFY2(now_secs() <= setup + SETUP_WINDOW_SECS, "the clock left the prepared window");
    const QString base = session.left(15);
    QVERIFY2(bases.contains(base), qPrintable(session));
    QCOMPARE(session, base + suffix);
    QCOMPARE(log.lines(QtInfoMsg), QStringList{"会话已启动: " + quoted(session)});
    QVERIFY(logger.save_frame(solid_image(8, 8, Qt::cyan), 1.0, 2.0, 3.0));
    logger.end_session();

    QCOMPARE(entries(data + "/" + session), QStringList{"frame_000000.jpg"});
    QCOMPARE(log_lines(log_of(data, session)).size(), 2);
    // Earlier frames and logs keep their exact bytes, so nothing was overwritten or appended to.
    for (const QString &taken : taken_folders) {
        QCOMPARE(entries(data + "/" + base + taken), QStringList{"frame_000000.jpg"});
        QCOMPARE(file_bytes(data + "/" + base + taken + "/frame_000000.jpg"), QByteArray("earlier frame"));
    }
    for (const QString &taken : taken_logs)
        QCOMPARE(file_bytes(log_of(data, base + taken)), QByteArray("earlier log\n"));
}

void DataLoggerTest::session_folder_cannot_be_made()
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + "/varelon_data";
    LogCapture log;
    DataLogger logger(data);
    const QString earlier = logger.start_session();

    // While that session is open, its data folder is moved away and a regular file
    // takes the folder's place.
    const QString moved = tmp.path() + "/moved";
    QVERIFY(QDir().rename(data, moved));
    QFile file(data);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a folder") > 0);
    file.close();

    log.clear();
    const qint64 before = now_secs();
    // start_session returns an empty name when the session folder cannot be made.
    QCOMPARE(logger.start_session(), QString());
    const qint64 after = now_secs();

    const QStringList warnings = log.lines(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QString session;
    for (const QString &name : names_between(before, after)) {
        // The single warning names the session folder the logger tried to create, which must carry
        // a name from the clock window.
        if (warnings[0] == "无法创建会话目录: " + quoted(data + "/" + name))
            session = name;
    }
    QVERIFY2(!session.isEmpty(), qPrintable(warnings[0]));

    // Still counted as a session: every frame is tried, fails and keeps its number.
    log.clear();
    const QImage image = solid_image(8, 8, Qt::green);
    // Both saves try the same frame_000000 path, because a failed save leaves the number
    // unchanged.
    QVERIFY(!logger.save_frame(image, 1.0, 2.0, 3.0));
    QVERIFY(!logger.save_frame(image, 1.0, 2.0, 3.0));
    logger.save_stats(25, 1200, 0.5);
    // Two identical warnings, one per save attempt; the statistics line adds no message.
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList(2, "无法保存图像: " + quoted(data + "/" + session + "/frame_000000.jpg")));
    QCOMPARE(log.lines(QtInfoMsg), QStringList());
    QCOMPARE(file_bytes(data), QByteArray("not a folder"));
    // The earlier session was closed before the failed start and got nothing afterwards.
    QCOMPARE(log_lines(log_of(moved, earlier)), QStringList{HEADER});
}

void DataLoggerTest::log_cannot_be_opened()
{
    // A dangling link stands at the log's name: the name looks free, but the log
    // cannot be created through it.
    QTemporaryDir tmp;
    const QString data = tmp.path() + "/varelon_data";
    QVERIFY(QDir().mkdir(data));
    const QString nowhere = tmp.path() + "/missing/log.csv";
    const qint64 setup = now_secs();
    // A link is placed at the log's name for every second the call could fall into, all pointing
    // into a folder that does not exist.
    for (const QString &base : names_between(setup, setup + SETUP_WINDOW_SECS))
        QVERIFY(QFile::link(nowhere, log_of(data, base)));

    LogCapture log;
    DataLogger logger(data);
    // The start reports failure when the log cannot be created, even though the session folder
    // already exists.
    QCOMPARE(logger.start_session(), QString());
    QVERIFY2(now_secs() <= setup + SETUP_WINDOW_SECS, "the clock left the prepared window");

    // The session folder was made before the log failed, and carries the session's name.
    const QStringList folders = QDir(data).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);
    const QString session = folders[0];
    QCOMPARE(log.lines(QtWarningMsg), QStringList{"无法创建日志文件: " + quoted(log_of(data, session))});
    QCOMPARE(log.lines(QtInfoMsg), QStringList());

    const QImage image = solid_image(8, 8, Qt::green);
    // Frames are still saved and numbered without a log.
    QVERIFY(logger.save_frame(image, 1.0, 2.0, 3.0));
    QVERIFY(logger.save_frame(image, 1.0, 2.0, 3.0));
    logger.save_stats(25, 1200, 0.5);
    logger.end_session();
    QCOMPARE(entries(data + "/" + session), QStringList({"frame_000000.jpg", "frame_000001.jpg"}));
    // The log was never created through the link.
    QVERIFY(!QFileInfo::exists(nowhere));
    // Saves and statistics without a log add no further warnings.
    QCOMPARE(log.lines(QtWarningMsg).size(), 1);
}

void DataLoggerTest::lost_session_folder_is_made_again_data()
{
    QTest::addColumn<QString>("lost");

    QTest::newRow("session folder deleted") << "session folder";
    QTest::newRow("folder moved away, a regular file in its place") << "file in its place";
    QTest::newRow("data folder deleted, the log with it") << "data folder";
}

// The session folder goes while recording. Whatever reached the disk before stays, and
// recording goes on in a new folder of the same name as soon as one can be made, with
// the numbering continuing. The log continues too; one that went with the data folder
// starts again at its path, header first, with the rows of every later frame.
void DataLoggerTest::lost_session_folder_is_made_again()
{
    QFETCH(QString, lost);

    QTemporaryDir tmp;
    LogCapture log;
    DataLogger logger(tmp.path());
    const QString session = logger.start_session();
    const QString folder = tmp.path() + "/" + session;
    const QString moved = tmp.path() + "/moved";
    const QString log_path = log_of(tmp.path(), session);
    const QImage red = solid_image(16, 16, Qt::red);
    const QImage blue = solid_image(16, 16, Qt::blue);
    // Frame 0 is on disk before the folder goes, and it must survive there.
    QVERIFY(logger.save_frame(red, 1.0, 2.0, 3.0));

    // Recreating the folder is reported once; losing the data folder adds a second warning for the
    // recreated log.
    QStringList warnings{"会话目录已重新创建: " + quoted(folder)};
    if (lost == "file in its place") {
        QVERIFY(QDir().rename(folder, moved));
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a folder") > 0);
        file.close();
        log.clear();
        // While a file blocks the folder's name the save fails and tries frame_000001, so that
        // number is still free afterwards.
        QVERIFY(!logger.save_frame(blue, 4.0, 5.0, 6.0));
        QCOMPARE(log.lines(QtWarningMsg), QStringList{"无法保存图像: " + quoted(folder + "/frame_000001.jpg")});
        QCOMPARE(file_bytes(folder), QByteArray("not a folder"));
        QVERIFY(QFile::remove(folder));
    } else if (lost == "data folder") {
        QVERIFY(QDir(tmp.path()).removeRecursively());
        warnings << "日志文件已随目录丢失，已重新创建: " + quoted(log_path);
    } else {
        QVERIFY(QDir(folder).removeRecursively());
    }

    log.clear();
    // Frame 7, 8, 9 gets frame_000001 because the failed attempt above used no number.
    QVERIFY(logger.save_frame(blue, 7.0, 8.0, 9.0));
    QCOMPARE(log.lines(QtWarningMsg), warnings);
    QVERIFY(logger.save_frame(blue, 10.0, 11.0, 12.0));
    // The unchanged list shows the recreation is reported only once, not on every frame.
    QCOMPARE(log.lines(QtWarningMsg), warnings);
    QCOMPARE(entries(folder), QStringList({"frame_000001.jpg", "frame_000002.jpg"}));
    check_recorded_frame(folder + "/frame_000001.jpg", blue);
    if (lost == "file in its place") {
        QCOMPARE(entries(moved), QStringList{"frame_000000.jpg"});
        check_recorded_frame(moved + "/frame_000000.jpg", red);
    }

    logger.end_session();
    QStringList lines = log_lines(log_path);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.takeFirst(), HEADER);
    constexpr qint64 any_time = std::numeric_limits<qint64>::max();
    // A log lost with the data folder restarts with its header and has no row for frame 0.
    if (lost != "data folder")
        check_frame_line(lines.takeFirst(), {"0", "1", "2", "3", "frame_000000.jpg"}, 0, any_time);
    QCOMPARE(lines.size(), 2);
    check_frame_line(lines[0], {"1", "7", "8", "9", "frame_000001.jpg"}, 0, any_time);
    check_frame_line(lines[1], {"2", "10", "11", "12", "frame_000002.jpg"}, 0, any_time);
}

void DataLoggerTest::frames_carry_their_position_data()
{
    // The references are empty for a position that must not be tagged.
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("alt");
    QTest::addColumn<QString>("lat_ref");
    QTest::addColumn<QString>("lon_ref");
    QTest::addColumn<int>("alt_ref");

    QTest::newRow("north east") << 39.904211 << 116.407395 << 43.5 << "N" << "E" << 0;
    // A negative altitude gives altitude reference 1, below sea level; the references carry the
    // signs.
    QTest::newRow("south west, below sea level") << -33.86882 << -151.209296 << -12.25 << "S" << "W" << 1;
    QTest::newRow("north west, at sea level") << 51.477928 << -0.001545 << 0.0 << "N" << "W" << 0;
    QTest::newRow("south east, high") << -45.031162 << 168.662644 << 8848.86 << "S" << "E" << 0;
    // 10.99999999999 degrees is 10° 59' 59.99999996", whose seconds round to 60; they must carry
    // over to 11° 0' 0".
    QTest::newRow("seconds round up to the next degree")
        << 10.99999999999 << -20.99999999999 << 0.0004 << "N" << "W" << 0;
    // Even -0.001 m counts as below sea level.
    QTest::newRow("north pole, date line") << 90.0 << -180.0 << -0.001 << "N" << "W" << 1;
    QTest::newRow("south pole, date line") << -90.0 << 180.0 << 4000000.0 << "S" << "E" << 0;

    QTest::newRow("latitude not a number") << NaN << 116.4 << 43.5 << "" << "" << 0;
    QTest::newRow("longitude infinite") << 39.9 << INF << 43.5 << "" << "" << 0;
    QTest::newRow("altitude not a number") << 39.9 << 116.4 << NaN << "" << "" << 0;
    QTest::newRow("altitude minus infinity") << 39.9 << 116.4 << -INF << "" << "" << 0;
    QTest::newRow("latitude beyond 90") << 90.000001 << 0.0 << 0.0 << "" << "" << 0;
    QTest::newRow("longitude beyond -180") << 0.0 << -180.5 << 0.0 << "" << "" << 0;
    // 1e10 m is more than the altitude tag can hold, so the whole position is left untagged.
    QTest::newRow("altitude beyond what the tag holds") << 39.9 << 116.4 << 1e10 << "" << "" << 0;
}

void DataLoggerTest::frames_carry_their_position()
{
    QFETCH(double, lat);
    QFETCH(double, lon);
    QFETCH(double, alt);
    QFETCH(QString, lat_ref);
    QFETCH(QString, lon_ref);
    QFETCH(int, alt_ref);
    const bool tagged = !lat_ref.isEmpty();

    QTemporaryDir tmp;
    LogCapture log;
    DataLogger logger(tmp.path());
    const QString session = logger.start_session();
    const QString path = tmp.path() + "/" + session + "/frame_000000.jpg";
    const QImage image = noise_image(160, 120);
    const qint64 from_ms = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(logger.save_frame(image, lat, lon, alt));
    const qint64 to_ms = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(log.lines(QtWarningMsg), QStringList());
    QCOMPARE(log_lines(log_of(tmp.path(), session)).size(), 2);

    // Still a plain JPEG to any reader, with the encoder's own bytes around the tags.
    QImageReader reader(path);
    // The tags must not stop any reader from seeing a plain JPEG of the original size.
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    QCOMPARE(reader.read().size(), image.size());
    check_recorded_frame(path, image);

    const exiftags::Tags tags = exiftags::read(path);
    QCOMPARE(tags.error, QString());
    const QDateTime taken = tagged_time(tags);
    QVERIFY2(taken.isValid(), qPrintable(tags.text.value("Exif.Photo.DateTimeOriginal")));
    // The time tags come from the moment of saving, in local time, to the millisecond.
    QVERIFY(taken.toMSecsSinceEpoch() >= from_ms && taken.toMSecsSinceEpoch() <= to_ms);
    if (!tagged) {
        QCOMPARE(tags.gps_keys(), QStringList());
    } else {
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSVersionID"), QString("2 3 0 0"));
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSMapDatum"), QString("WGS-84"));
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSLatitudeRef"), lat_ref);
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSLongitudeRef"), lon_ref);
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSAltitudeRef"), QString::number(alt_ref));
        for (const char *key : {"Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLongitude"}) {
            const QList<double> dms = tags.rationals.value(key);
            QCOMPARE(dms.size(), 3);
            // Degrees and minutes must be whole numbers and minutes and seconds below 60, which
            // rules out a rounded "60" seconds.
            QVERIFY2(dms[0] == std::floor(dms[0]) && dms[1] == std::floor(dms[1]) && dms[1] < 60 && dms[2] < 60,
                     qPrintable(tags.text.value(key)));
        }
        // The tags hold magnitudes and the references hold signs, so |lat| is rebuilt from
        // degrees, minutes and seconds to within 1e-6 degrees.
        QVERIFY2(qAbs(tags.degrees("Exif.GPSInfo.GPSLatitude") - std::fabs(lat)) <= 1e-6,
                 qPrintable(tags.text.value("Exif.GPSInfo.GPSLatitude")));
        QVERIFY2(qAbs(tags.degrees("Exif.GPSInfo.GPSLongitude") - std::fabs(lon)) <= 1e-6,
                 qPrintable(tags.text.value("Exif.GPSInfo.GPSLongitude")));
        QCOMPARE(tags.rationals.value("Exif.GPSInfo.GPSAltitude").size(), 1);
        // The altitude is one rational within half a millimetre of |alt|.
        QVERIFY(qAbs(tags.rationals.value("Exif.GPSInfo.GPSAltitude")[0] - std::fabs(alt)) <= 0.0005);
    }

    const QString exiftool = QStandardPaths::findExecutable("exiftool");
    // QSKIP ends this row as skipped only after the library reading above has passed.
    if (exiftool.isEmpty())
        QSKIP("exiftool (libimage-exiftool-perl) is not installed; the independent reading is not checked");
    const QJsonObject read = exiftool_tags(exiftool, path);
    QVERIFY2(!read.isEmpty(), "exiftool failed");
    QCOMPARE(read.value("DateTimeOriginal").toString(), tags.text.value("Exif.Photo.DateTimeOriginal"));
    // toVariant().toString() works whether the JSON holds the value as a string or as a number.
    QCOMPARE(read.value("SubSecTimeOriginal").toVariant().toString(),
             tags.text.value("Exif.Photo.SubSecTimeOriginal"));
    if (!tagged) {
        QCOMPARE(gps_keys(read), QStringList());
        return;
    }
    QCOMPARE(read.value("GPSVersionID").toString(), QString("2 3 0 0"));
    QCOMPARE(read.value("GPSMapDatum").toString(), QString("WGS-84"));
    QCOMPARE(read.value("GPSLatitudeRef").toString(), lat_ref);
    QCOMPARE(read.value("GPSLongitudeRef").toString(), lon_ref);
    QCOMPARE(read.value("GPSAltitudeRef").toInt(-1), alt_ref);
    // With -n exiftool applies the references itself, so its signed values are compared with the
    // signed inputs.
    QVERIFY2(qAbs(read.value("GPSLatitude").toDouble(NaN) - lat) <= 1e-6, qPrintable(QJsonDocument(read).toJson()));
    QVERIFY2(qAbs(read.value("GPSLongitude").toDouble(NaN) - lon) <= 1e-6, qPrintable(QJsonDocument(read).toJson()));
    QVERIFY2(qAbs(read.value("GPSAltitude").toDouble(NaN) - alt) <= 0.0005, qPrintable(QJsonDocument(read).toJson()));
}

void DataLoggerTest::tags_carry_the_given_time_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("date_time");
    QTest::addColumn<QString>("sub_sec");

    // Milliseconds are zero-padded to three digits: 42 ms becomes "042".
    QTest::newRow("morning, milliseconds padded") << QDateTime(QDate(2024, 12, 14), QTime(9, 5, 7, 42))
                                                  << "2024:12:14 09:05:07" << "042";
    QTest::newRow("midnight, whole second") << QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 0))
                                            << "2025:01:01 00:00:00" << "000";
    // A leap day at its last millisecond shows the second is never rounded up into the next day.
    QTest::newRow("last millisecond of a day") << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999))
                                               << "2024:02:29 23:59:59" << "999";
}

void DataLoggerTest::tags_carry_the_given_time()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, date_time);
    QFETCH(QString, sub_sec);

    QTemporaryDir tmp;
    const QString path = tmp.path() + "/tagged.jpg";
    // The frame's time comes from the last member of the position given, not from the clock.
    QVERIFY(save_geotagged_jpeg(solid_image(32, 24, Qt::gray), -1, path, {1.0, 2.0, 3.0, when}));

    const exiftags::Tags tags = exiftags::read(path);
    QCOMPARE(tags.text.value("Exif.Photo.DateTimeOriginal"), date_time);
    QCOMPARE(tags.text.value("Exif.Photo.SubSecTimeOriginal"), sub_sec);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(DataLoggerTest)
#include "tst_datalogger.moc"
