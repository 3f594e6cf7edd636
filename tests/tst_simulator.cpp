// The platform simulator: its parts on their own, and end to end against a real
// GroundReceiver over UDP on 127.0.0.1.

#include "DeviceInfoServer.h"
#include "FaultInjector.h"
#include "FrameEncoder.h"
#include "FrameSource.h"
#include "GeoTrack.h"
#include "GroundReceiver.h"
#include "Packetizer.h"
#include "SimOptions.h"
#include "Simulator.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <utility>
#include <vector>

namespace {

struct Decoded {
    QImage image;
    GeoPoint position;
};

// A real GroundReceiver on a free port, keeping every frame it decodes.
class Station {
public:
    // port_ is declared before receiver_, so it is initialised first and the receiver is built on
    // the chosen port; swapping the two member declarations would hand the receiver an
    // uninitialised port.
    Station() : port_(testsupport::free_udp_port()), receiver_(nullptr, port_)
    {
        // The handler is connected before start() so that no decoded frame can be emitted before
        // it is recorded; frames are kept in the order frameDecoded fires.
        QObject::connect(&receiver_, &GroundReceiver::frameDecoded,
                         [this](const QImage &image, double lat, double lon, double alt) {
                             frames.push_back({image, {lat, lon, alt}});
                         });
        receiver_.start();
    }

    quint16 port() const { return port_; }

    // Filled from the receiver's signal while the event loop runs, so tests wait on it with QTRY
    // macros rather than reading it straight after a run.
    std::vector<Decoded> frames;

private:
    quint16 port_;
    GroundReceiver receiver_;
};

QStringList to_port(quint16 port)
{
    return {QStringLiteral("--port"), QString::number(port)};
}

// parse_options expects a program name first, so one is prepended. Any outcome other than Run
// returns null with the parser's text in error. Simulator::create can also refuse and fill error,
// which unusable_sessions relies on.
std::unique_ptr<Simulator> make_simulator(const QStringList &args, QString &error)
{
    const ParseOutcome parsed = parse_options(QStringList{QStringLiteral("varelon_sim")} + args);
    if (parsed.kind != ParseOutcome::Kind::Run) {
        error = parsed.text;
        return nullptr;
    }
    return Simulator::create(parsed.options, error);
}

// Runs the simulator in this process until it has sent its last frame.
bool run_simulator(const QStringList &args, std::vector<SentFrame> &sent)
{
    QString error;
    const std::unique_ptr<Simulator> sim = make_simulator(args, error);
    if (!sim) {
        qWarning() << "simulator not created:" << error;
        return false;
    }
    bool done = false;
    // sent is appended to, never cleared, so a caller that passes the same vector to two runs gets
    // both runs' frames (fixed_source_port expects 4 from two runs of 2).
    QObject::connect(sim.get(), &Simulator::frameSent, [&](const SentFrame &f) { sent.push_back(f); });
    QObject::connect(sim.get(), &Simulator::finished, [&] { done = true; });
    sim->start();
    // Spins the event loop until finished fires or 120 s pass, returning false on timeout. The
    // simulator is destroyed on return, but datagrams it already sent stay queued for the
    // receiving socket.
    return QTest::qWaitFor([&] { return done; }, 120000);
}

// Exact comparison: positions are expected to travel as the same doubles, not approximately.
bool same_position(const GeoPoint &a, const GeoPoint &b)
{
    return a.lat == b.lat && a.lon == b.lon && a.alt == b.alt;
}

// Compares red, green and blue separately against one tolerance; alpha is ignored.
bool near(QColor actual, QColor expected, int tolerance)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// Fields of a chunk datagram read at their wire offsets, little-endian.
template <typename T>
T field(const QByteArray &datagram, int offset)
{
    // Reads sizeof(T) bytes at offset with no bounds check, so callers must only ask for offsets
    // inside the datagram.
    return qFromLittleEndian<T>(datagram.constData() + offset);
}

std::vector<QByteArray> four_chunk_frame()
{
    // char(i) wraps after 255, so the four 100-byte chunks hold 0..99, 100..199, 200..255 then
    // 0..43, and 44..143. All four payloads differ, which fault_kinds needs to count copies of
    // each.
    QByteArray payload;
    for (int i = 0; i < 400; ++i)
        payload.append(char(i));
    // 400 bytes at 100 per chunk gives exactly four chunks, stamped with frame 7, time 1.5 and
    // position (1, 2, 3).
    return packetize(payload, ChunkStamp{7, 1.5, {1.0, 2.0, 3.0}}, 100);
}

void drain(QUdpSocket &socket, std::vector<QByteArray> &into)
{
    // Each buffer is sized to the pending datagram, so nothing is truncated; results are appended,
    // so repeated calls accumulate.
    while (socket.hasPendingDatagrams()) {
        QByteArray d(qsizetype(socket.pendingDatagramSize()), Qt::Uninitialized);
        socket.readDatagram(d.data(), d.size());
        into.push_back(d);
    }
}

QByteArray payload_of(const QByteArray &datagram)
{
    return datagram.mid(PacketHeader::size());
}

// Writes a session as the station records it: numbered JPEG frames in the session folder
// and the CSV log beside it.
QString write_session(const QString &data_dir, const std::vector<QColor> &colours,
                      const QByteArray &log)
{
    // The folder and the CSV name share one stamp, and the CSV sits in data_dir beside the folder,
    // which is where the loader is tested to find it.
    const QString folder = data_dir + QStringLiteral("/20240101_120000");
    QDir().mkpath(folder);
    for (size_t i = 0; i < colours.size(); ++i) {
        QImage image = testsupport::solid_image(320, 240, colours[i]);
        image.setPixelColor(10, 10, Qt::white); // something for JPEG to get slightly wrong
        // Index 1 becomes frame_000001.jpg (six digits, zero padded), matching the ImageFile
        // column of SESSION_LOG.
        image.save(QStringLiteral("%1/frame_%2.jpg").arg(folder).arg(i, 6, 10, QLatin1Char('0')),
                   "JPEG", 90);
    }
    QFile csv(data_dir + QStringLiteral("/session_20240101_120000.csv"));
    csv.open(QIODevice::WriteOnly);
    csv.write(log);
    return folder;
}

// Three frame rows, a '#' statistics line, and a truncated last row. Only the truncated row is
// reported as unreadable: the replay test expects "skipped 1 unreadable lines".
const QByteArray SESSION_LOG = "FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile\n"
                               "0,1700000000.000,39.9042,116.407,43.5,frame_000000.jpg\n"
                               "# FPS: 25, KB/s: 1200, PacketLoss: 0.5%\n"
                               "1,1700000000.100,39.9043,116.408,44,frame_000001.jpg\n"
                               "2,1700000000.250,39.9044,116.409,44.5,frame_000002.jpg\n"
                               "3,17000000"; // cut short by a crash

const std::vector<TrackPoint> SESSION_TRACK{{0.0, {39.9042, 116.407, 43.5}},
                                            {0.1, {39.9043, 116.408, 44.0}},
                                            {0.25, {39.9044, 116.409, 44.5}}};

} // namespace

// QTest runs the private slots in declaration order; each foo_data slot supplies the rows that foo
// runs once each.
class TestSimulator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void options_accepted();
    void options_rejected_data();
    void options_rejected();
    void circle_track();
    void yuyv_byte_order();
    void yuyv_colours_data();
    void yuyv_colours();
    void fault_kinds_data();
    void fault_kinds();
    void faults_repeat_with_seed();
    void run_length_data();
    void run_length();

    void chunks_on_the_wire();
    void fixed_source_port();
    void source_port_taken();
    void receiver_decodes_frames_data();
    void receiver_decodes_frames();
    void lossy_link_decodes_whole_frames_only();
    void image_folder_plays_in_name_order();
    void session_replay_reproduces_frames_and_track();
    void unusable_sessions_data();
    void unusable_sessions();

    void pattern_paints_every_pixel_data();
    void pattern_paints_every_pixel();
    void device_info_answer_data();
    void device_info_answer();
    void device_info_long_texts();
    void device_info_reaches_station_on_shared_port_data();
    void device_info_reaches_station_on_shared_port();

    void program_data();
    void program();
};

void TestSimulator::initTestCase()
{
    // The receiver reports every chunk at debug level; only its warnings matter here.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void TestSimulator::options_accepted()
{
    // A bare program name must give Run with these defaults.
    const ParseOutcome defaults = parse_options({QStringLiteral("varelon_sim")});
    QCOMPARE(defaults.kind, ParseOutcome::Kind::Run);
    QCOMPARE(defaults.options.host, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(defaults.options.port, quint16(9999));
    QCOMPARE(defaults.options.chunk_size, int(MAX_PAYLOAD_SIZE));
    QCOMPARE(defaults.options.fps, 30.0);
    QCOMPARE(defaults.options.device_info_port, quint16(10000));

    // Every option is given once so that each field's parsing is checked; the string is split on
    // single spaces, so no value may contain one. localhost must resolve to
    // QHostAddress::LocalHost.
    const ParseOutcome parsed = parse_options(QStringLiteral(
        "varelon_sim --host localhost --port 1234 --chunk-size 500 --replay /data/s --encoding yuyv "
        "--quality 55 --size 1920x1080 --lat -33.5 --lon 151.25 --alt 80 --radius 50 --speed 4 "
        "--fps 12.5 --frames 9 --duration 3 --pacing spread --loss 0.1 --duplicate 0.2 "
        "--reorder 0.3 --bad-magic 0.4 --bad-length 0.5 --wrong-total 0.6 --seed 42 "
        "--device-info-port 2345 --device-info-interval 0.5 --progress").split(QLatin1Char(' ')));
    QCOMPARE(parsed.kind, ParseOutcome::Kind::Run);
    const SimOptions &o = parsed.options;
    QCOMPARE(o.host, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(o.port, quint16(1234));
    QCOMPARE(o.chunk_size, 500);
    QCOMPARE(o.source, SourceKind::Replay);
    QCOMPARE(o.source_path, QStringLiteral("/data/s"));
    QCOMPARE(o.encoding, Encoding::Yuyv);
    QCOMPARE(o.quality, 55);
    QCOMPARE(o.size, QSize(1920, 1080));
    QCOMPARE(o.centre.lat, -33.5);
    QCOMPARE(o.centre.lon, 151.25);
    QCOMPARE(o.centre.alt, 80.0);
    QCOMPARE(o.radius_m, 50.0);
    QCOMPARE(o.speed_mps, 4.0);
    QCOMPARE(o.fps, 12.5);
    QCOMPARE(o.frames, 9u);
    QCOMPARE(o.duration_s, 3.0);
    QCOMPARE(o.pacing, Pacing::Spread);
    QCOMPARE(o.faults.loss, 0.1);
    QCOMPARE(o.faults.duplicate, 0.2);
    QCOMPARE(o.faults.reorder, 0.3);
    QCOMPARE(o.faults.bad_magic, 0.4);
    QCOMPARE(o.faults.bad_length, 0.5);
    QCOMPARE(o.faults.wrong_total, 0.6);
    QCOMPARE(o.seed, 42u);
    QCOMPARE(o.device_info_port, quint16(2345));
    QCOMPARE(o.device_info_interval_s, 0.5);
    QVERIFY(o.progress);
}

void TestSimulator::options_rejected_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("message");

    // Messages are compared exactly, so any change of wording in the parser must be mirrored here.
    QTest::newRow("unknown option") << "--bogus" << "Unknown option 'bogus'.";
    QTest::newRow("positional") << "extra" << "unexpected argument 'extra'";
    QTest::newRow("fps zero") << "--fps 0" << "--fps expects a number from 0.01 to 1000, not '0'";
    QTest::newRow("fps text") << "--fps abc" << "--fps expects a number from 0.01 to 1000, not 'abc'";
    QTest::newRow("port zero") << "--port 0" << "--port expects a whole number from 1 to 65535, not '0'";
    QTest::newRow("source port zero") << "--source-port 0"
                                      << "--source-port expects a whole number from 1 to 65535, not '0'";
    // 65458 is one above the accepted top, checking that the limit is inclusive at 65457.
    QTest::newRow("chunk too big") << "--chunk-size 65458"
                                   << "--chunk-size expects a whole number from 1 to 65457, not '65458'";
    QTest::newRow("quality") << "--quality 5" << "--quality expects a whole number from 10 to 100, not '5'";
    QTest::newRow("probability") << "--loss 1.5" << "--loss expects a number from 0 to 1, not '1.5'";
    QTest::newRow("negative frames") << "--frames -1"
                                     << "--frames expects a whole number from 0 to 4294967295, not '-1'";
    QTest::newRow("encoding") << "--encoding png" << "--encoding expects jpeg or yuyv, not 'png'";
    QTest::newRow("pacing") << "--pacing smooth" << "--pacing expects burst or spread, not 'smooth'";
    QTest::newRow("size") << "--size 640" << "--size expects WIDTHxHEIGHT from 16x16 to 9999x9999, not '640'";
    // Passes value checks on its own but fails the combination rule for YUYV sizes.
    QTest::newRow("yuyv size") << "--encoding yuyv --size 800x600"
                               << "YUYV frames must be 640x480, 1280x720 or 1920x1080";
    QTest::newRow("two sources") << "--images a --replay b" << "--images and --replay exclude each other";
    QTest::newRow("missing value") << "--seed" << "Missing value after '--seed'.";
}

void TestSimulator::options_rejected()
{
    QFETCH(QString, args);
    QFETCH(QString, message);
    // Splitting on single spaces means a row such as "--fps 0" becomes two arguments.
    const ParseOutcome parsed =
        parse_options(QStringList{QStringLiteral("varelon_sim")} + args.split(QLatin1Char(' ')));
    QCOMPARE(parsed.kind, ParseOutcome::Kind::Error);
    QCOMPARE(parsed.text, message);
}

void TestSimulator::circle_track()
{
    const GeoPoint centre{39.9, 116.4, 120.0};
    // Centre, 200 m radius, 10 m/s and 10 frames per second, judging by the checks below.
    const CircleTrack track(centre, 200.0, 10.0, 10.0);
    // The circumference over 360 degrees on a 6371 km sphere, about 111195 m per degree of
    // latitude; east distances shrink by cos(latitude). The 1e-3 m tolerances below hold only if
    // the track uses this same flat approximation.
    const double metres_per_degree = qDegreesToRadians(6371000.0);
    auto metres_between = [&](const GeoPoint &a, const GeoPoint &b) {
        const double north = (a.lat - b.lat) * metres_per_degree;
        const double east = (a.lon - b.lon) * metres_per_degree * std::cos(qDegreesToRadians(centre.lat));
        return std::hypot(north, east);
    };
    std::optional<TrackPoint> previous;
    for (quint32 n = 0; n < 200; ++n) {
        const std::optional<TrackPoint> p = track.point(n);
        QVERIFY(p);
        // Frame n is due n / fps seconds in, e.g. frame 37 at 3.7 s.
        QCOMPARE(p->offset_s, n / 10.0);
        QCOMPARE(p->position.alt, 120.0);
        QVERIFY(std::abs(metres_between(p->position, centre) - 200.0) < 1e-3);
        // 10 m/s at 10 frames per second: one metre from frame to frame.
        if (previous)
            QVERIFY(std::abs(metres_between(p->position, previous->position) - 1.0) < 1e-3);
        previous = p;
    }

    // With a zero radius the track never leaves the centre, checked at frame 50.
    const CircleTrack hover(centre, 0.0, 10.0, 10.0);
    QVERIFY(same_position(hover.point(50)->position, centre));
}

void TestSimulator::yuyv_byte_order()
{
    // Two rows make two horizontal pixel pairs: a black/white pair with neutral chroma and a
    // red/red pair whose shared chroma is plain red.
    QImage pairs(2, 2, QImage::Format_RGB888);
    pairs.setPixelColor(0, 0, Qt::black);
    pairs.setPixelColor(1, 0, Qt::white);
    pairs.setPixelColor(0, 1, Qt::red);
    pairs.setPixelColor(1, 1, Qt::red);
    const QByteArray packed = pack_yuyv(pairs);
    // Y0 U Y1 V, studio range: black 16, white 235; red has Y 81, Cb 90 and Cr 240.
    QCOMPARE(packed, QByteArray::fromHex("1080eb80" "515a51f0"));
}

void TestSimulator::yuyv_colours_data()
{
    QTest::addColumn<QColor>("colour");
    // Primaries, secondaries, both extremes and one mixed colour; each row is named by the
    // colour's hex name.
    for (const QColor c : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue), QColor(Qt::yellow),
                           QColor(Qt::white), QColor(Qt::black), QColor(90, 140, 200)})
        QTest::newRow(qPrintable(c.name())) << c;
}

// The station turns raw frames into RGB with OpenCV; the colours must survive the trip.
void TestSimulator::yuyv_colours()
{
    QFETCH(QColor, colour);
    // 8x4 pixels at two bytes each gives 64 bytes.
    QByteArray packed = pack_yuyv(testsupport::solid_image(8, 4, colour));
    QCOMPARE(packed.size(), 8 * 4 * 2);
    // The Mat wraps packed's bytes without copying, so packed must outlive it; 4 rows of 8
    // two-channel pixels.
    const cv::Mat yuyv(4, 8, CV_8UC2, packed.data());
    cv::Mat rgb;
    // COLOR_YUV2RGB_YUYV outputs RGB order, so px[0] is red below; a tolerance of 3 allows for
    // rounding in both conversions.
    cv::cvtColor(yuyv, rgb, cv::COLOR_YUV2RGB_YUYV);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const cv::Vec3b px = rgb.at<cv::Vec3b>(y, x);
            QVERIFY2(near(QColor(px[0], px[1], px[2]), colour, 3), qPrintable(QColor(px[0], px[1], px[2]).name()));
        }
    }
}

void TestSimulator::fault_kinds_data()
{
    // datagrams is how many leave the injector, magic the expected header word, length_error what
    // the length field adds to the true payload size, total_chunks the header's count, counted the
    // fault tally and intact whether every chunk counts as undamaged.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<int>("magic");
    QTest::addColumn<int>("length_error");
    QTest::addColumn<int>("total_chunks");
    QTest::addColumn<int>("counted");
    QTest::addColumn<bool>("intact");

    // Loss drops all four chunks, so the per-datagram checks below run zero times.
    QTest::newRow("loss") << "loss" << 0 << 0 << 0 << 0 << 4 << false;
    QTest::newRow("duplicate") << "duplicate" << 8 << 0xAA55 << 0 << 4 << 4 << true;
    // Reordering is counted once per frame, whereas the other faults count once per chunk.
    QTest::newRow("reorder") << "reorder" << 4 << 0xAA55 << 0 << 4 << 1 << true;
    QTest::newRow("bad magic") << "bad-magic" << 4 << 0x55AA << 0 << 4 << 4 << false;
    QTest::newRow("bad length") << "bad-length" << 4 << 0xAA55 << 1 << 4 << 4 << false;
    QTest::newRow("wrong total") << "wrong-total" << 4 << 0xAA55 << 0 << 5 << 4 << false;
}

// Each fault at probability 1 on a frame of four chunks.
void TestSimulator::fault_kinds()
{
    QFETCH(QString, fault);
    QFETCH(int, datagrams);
    QFETCH(int, magic);
    QFETCH(int, length_error);
    QFETCH(int, total_chunks);
    QFETCH(int, counted);
    QFETCH(bool, intact);

    // The column becomes the option name, e.g. "bad-magic" gives --bad-magic 1, so every chunk is
    // hit.
    const ParseOutcome parsed = parse_options({QStringLiteral("varelon_sim"), QStringLiteral("--") + fault,
                                               QStringLiteral("1")});
    QCOMPARE(parsed.kind, ParseOutcome::Kind::Run);
    FaultInjector injector(parsed.options.faults, 1);
    const std::vector<QByteArray> original = four_chunk_frame();
    std::vector<QByteArray> damaged = original;
    const FaultCounts counts = injector.apply(damaged);

    QCOMPARE(int(damaged.size()), datagrams);
    QCOMPARE(counts.total(), counted);
    QCOMPARE(counts.every_chunk_intact(), intact);
    std::multiset<QByteArray> sent_payloads;
    for (const QByteArray &d : damaged) {
        // Read little-endian, the bytes 0x55 0xAA checked in chunks_on_the_wire give 0xAA55; bad
        // magic shows the bytes swapped.
        QCOMPARE(field<quint16>(d, 0), quint16(magic));
        // For a 100-byte chunk the length field must read 100, or 101 under bad-length.
        QCOMPARE(field<quint16>(d, 10), quint16(d.size() - PacketHeader::size() + length_error));
        QCOMPARE(field<quint16>(d, 6), quint16(total_chunks));
        sent_payloads.insert(payload_of(d));
    }
    // Payloads are never touched: the damage is in the headers and in what arrives.
    for (const QByteArray &d : original) {
        const int copies = int(sent_payloads.count(payload_of(d)));
        // Each original payload appears datagrams / 4 times: 2 under duplicate, 0 under loss, 1
        // otherwise. This only works because all four payloads differ.
        QCOMPARE(copies, datagrams / 4);
    }
    if (fault == QLatin1String("duplicate")) {
        // Duplicates must follow their original directly, so pairs (0,1), (2,3) and so on are
        // compared.
        for (size_t i = 0; i < damaged.size(); i += 2)
            QCOMPARE(damaged[i], damaged[i + 1]);
    }
}

void TestSimulator::faults_repeat_with_seed()
{
    const FaultRates rates{0.3, 0.3, 0.5, 0.3, 0.3, 0.3};
    auto damage = [&](quint32 seed) {
        // One injector damages all ten frames, so its random state carries across apply calls and
        // the whole sequence must repeat for one seed.
        FaultInjector injector(rates, seed);
        std::vector<std::vector<QByteArray>> frames;
        for (int i = 0; i < 10; ++i) {
            frames.push_back(four_chunk_frame());
            injector.apply(frames.back());
        }
        return frames;
    };
    QCOMPARE(damage(5), damage(5));
    // A different seed must change at least one frame out of the ten.
    QVERIFY(damage(5) != damage(6));
}

void TestSimulator::run_length_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("frames");

    QTest::newRow("frames") << "--frames 3" << 3;
    // Frames due at 0, 0.05, 0.1 and 0.15 s fall within 0.2 s.
    QTest::newRow("duration") << "--duration 0.2 --fps 20" << 4;
    // Two frames at 20 fps take far less than one second, so the frame limit ends the run.
    QTest::newRow("frames first") << "--frames 2 --duration 1 --fps 20" << 2;
    // At 20 fps frames are due at 0 and 0.05 s; the one due at 0.1 s is not sent, matching the
    // "duration" row where the frame at 0.2 s is excluded.
    QTest::newRow("duration first") << "--frames 50 --duration 0.1 --fps 20" << 2;
}

void TestSimulator::run_length()
{
    QFETCH(QString, args);
    QFETCH(int, frames);
    // Nobody listens on the port: a station that is not running is no error for UDP.
    std::vector<SentFrame> sent;
    QVERIFY(run_simulator(to_port(testsupport::free_udp_port()) + args.split(QLatin1Char(' ')), sent));
    QCOMPARE(int(sent.size()), frames);
}

void TestSimulator::chunks_on_the_wire()
{
    QUdpSocket wire;
    QVERIFY(wire.bind(QHostAddress::LocalHost, 0));
    std::vector<QByteArray> datagrams;
    QObject::connect(&wire, &QUdpSocket::readyRead, [&] { drain(wire, datagrams); });
    // Wall-clock seconds around the run bound every chunk's timestamp.
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    std::vector<SentFrame> sent;
    QVERIFY(run_simulator(to_port(wire.localPort())
                              + QStringList{QStringLiteral("--frames"), QStringLiteral("3"),
                                            QStringLiteral("--chunk-size"), QStringLiteral("1000")},
                          sent));
    const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // Datagrams arrive through readyRead while the event loop runs, so the test waits until all
    // chunks of the three frames have arrived.
    QTRY_COMPARE(size_t(datagrams.size()), size_t(sent[0].chunks + sent[1].chunks + sent[2].chunks));

    // Datagrams are consumed in arrival order, which on loopback with no faults is expected to
    // match the send order.
    size_t next = 0;
    for (quint32 frame_id = 0; frame_id < 3; ++frame_id) {
        const SentFrame &frame = sent[frame_id];
        QCOMPARE(frame.frame_id, frame_id);
        QByteArray payload;
        for (int index = 0; index < frame.chunks; ++index) {
            const QByteArray &d = datagrams[next++];
            QCOMPARE(quint8(d[0]), quint8(0x55));
            QCOMPARE(quint8(d[1]), quint8(0xAA));
            QCOMPARE(field<quint32>(d, 2), frame_id);
            QCOMPARE(field<quint16>(d, 6), quint16(frame.chunks));
            QCOMPARE(field<quint16>(d, 8), quint16(index));
            const quint16 data_len = field<quint16>(d, 10);
            // The header is 50 bytes: magic at 0, frame id at 2, chunk count at 6, index at 8,
            // data length at 10, timestamp at 12, then latitude, longitude and altitude at 20, 28
            // and 36.
            QCOMPARE(d.size(), 50 + data_len);
            // Every chunk but the last is full at 1000 bytes; the last holds the remainder.
            if (index + 1 < frame.chunks)
                QCOMPARE(data_len, quint16(1000));
            QVERIFY(data_len <= 1000);
            const double timestamp = field<double>(d, 12);
            QVERIFY(timestamp >= before && timestamp <= after);
            QVERIFY(same_position({field<double>(d, 20), field<double>(d, 28), field<double>(d, 36)},
                                  frame.position));
            payload += payload_of(d);
        }
        // Reassembled chunks must form a JPEG, which begins with the FF D8 start marker, at the
        // default 640x480.
        QVERIFY(payload.startsWith("\xFF\xD8"));
        QCOMPARE(QImage::fromData(payload, "JPEG").size(), QSize(640, 480));
    }
}

// Two runs from one source port reach the receiver as one sender.
void TestSimulator::fixed_source_port()
{
    QUdpSocket wire;
    QVERIFY(wire.bind(QHostAddress::LocalHost, 0));
    // Collects the sending port of every datagram from both runs.
    std::set<quint16> senders;
    QObject::connect(&wire, &QUdpSocket::readyRead, [&] {
        while (wire.hasPendingDatagrams())
            senders.insert(wire.receiveDatagram().senderPort());
    });
    const quint16 source_port = testsupport::free_udp_port();
    std::vector<SentFrame> sent;
    for (int run = 0; run < 2; ++run) {
        QVERIFY(run_simulator(to_port(wire.localPort())
                                  + QStringList{QStringLiteral("--frames"), QStringLiteral("2"),
                                                QStringLiteral("--source-port"), QString::number(source_port)},
                              sent));
    }
    QCOMPARE(sent.size(), size_t(4));
    // Waits until datagrams have arrived, so the set comparison below cannot pass on an empty set.
    QTRY_VERIFY(!senders.empty());
    // Only the chosen port may appear, so both runs sent from it, the second after the first
    // released it.
    QCOMPARE(senders, std::set<quint16>{source_port});
}

// A source port another program holds ends the run at once, with the reason.
void TestSimulator::source_port_taken()
{
    QUdpSocket holder;
    // Bound without sharing flags, so the simulator cannot take the same port.
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
    QString error;
    const std::unique_ptr<Simulator> sim = make_simulator(
        {QStringLiteral("--source-port"), QString::number(holder.localPort()), QStringLiteral("--frames"),
         QStringLiteral("1")},
        error);
    // Creation succeeds; the port conflict shows up only when the run starts.
    QVERIFY(sim);
    QString failure;
    std::vector<SentFrame> sent;
    QObject::connect(sim.get(), &Simulator::failed, [&](const QString &message) { failure = message; });
    QObject::connect(sim.get(), &Simulator::frameSent, [&](const SentFrame &f) { sent.push_back(f); });
    sim->start();
    // Checked right after start(), without spinning the event loop, so failed must be emitted
    // during start(). The system's reason after the colon is not checked.
    QVERIFY(failure.startsWith(QStringLiteral("cannot send from port %1: ").arg(holder.localPort())));
    QVERIFY(sent.empty());
}

void TestSimulator::receiver_decodes_frames_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QSize>("size");

    // An empty args string means no extra options.
    QTest::newRow("jpeg") << "" << QSize(640, 480);
    QTest::newRow("jpeg 1280x720, small chunks") << "--size 1280x720 --chunk-size 300" << QSize(1280, 720);
    QTest::newRow("yuyv 640x480") << "--encoding yuyv --size 640x480" << QSize(640, 480);
    QTest::newRow("yuyv 1280x720") << "--encoding yuyv --size 1280x720" << QSize(1280, 720);
    QTest::newRow("yuyv 1920x1080") << "--encoding yuyv --size 1920x1080" << QSize(1920, 1080);
    QTest::newRow("yuyv 1920x1080 spread") << "--encoding yuyv --size 1920x1080 --pacing spread --fps 5"
                                           << QSize(1920, 1080);
}

void TestSimulator::receiver_decodes_frames()
{
    QFETCH(QString, args);
    QFETCH(QSize, size);
    Station station;
    std::vector<SentFrame> sent;
    QStringList all = to_port(station.port()) + QStringList{QStringLiteral("--frames"), QStringLiteral("3")};
    // Splitting an empty string would yield one empty argument, which the parser would reject as a
    // positional.
    if (!args.isEmpty())
        all += args.split(QLatin1Char(' '));
    QVERIFY(run_simulator(all, sent));
    // Frames are matched by index, so the receiver is expected to decode them in send order.
    QTRY_COMPARE(station.frames.size(), size_t(3));

    for (size_t i = 0; i < 3; ++i) {
        QCOMPARE(station.frames[i].image.size(), size);
        QVERIFY(same_position(station.frames[i].position, sent[i].position));
    }
    // The first frame's colour bars, away from the moving parts: white, yellow, ..., red.
    const QImage &first = station.frames[0].image;
    // At 640 wide each bar is 80 pixels, so the samples fall at x 40 (white), 120 (yellow), 440
    // (red) and 520 (blue), in row 10. A tolerance of 12 covers JPEG and YUYV conversion.
    const int bar = size.width() / 8;
    QVERIFY(near(first.pixelColor(bar / 2, 10), Qt::white, 12));
    QVERIFY(near(first.pixelColor(bar + bar / 2, 10), Qt::yellow, 12));
    QVERIFY(near(first.pixelColor(5 * bar + bar / 2, 10), Qt::red, 12));
    QVERIFY(near(first.pixelColor(6 * bar + bar / 2, 10), Qt::blue, 12));
    // The pattern moves.
    QVERIFY(station.frames[0].image != station.frames[1].image);
}

void TestSimulator::lossy_link_decodes_whole_frames_only()
{
    Station station;
    std::vector<SentFrame> sent;
    QVERIFY(run_simulator(to_port(station.port())
                              + QStringLiteral("--frames 40 --chunk-size 500 --loss 0.02 --reorder 0.5 --seed 7")
                                    .split(QLatin1Char(' ')),
                          sent));
    // Whole frames are keyed by latitude and longitude; the 40 points on the circle are expected
    // to differ, so the pair identifies a frame.
    std::set<std::pair<double, double>> whole;
    int reordered_whole = 0;
    for (const SentFrame &frame : sent) {
        if (frame.reaches_station_whole()) {
            whole.insert({frame.position.lat, frame.position.lon});
            reordered_whole += frame.faults.reordered;
        }
    }
    // The seed gives a run with whole and broken frames, and whole ones in a new order.
    QVERIFY(!whole.empty() && whole.size() < sent.size());
    QVERIFY(reordered_whole > 0);

    // Equal counts plus equal position sets mean no broken frame was decoded and no whole one was
    // lost. Sets ignore the order in which reordered frames complete.
    QTRY_COMPARE(station.frames.size(), whole.size());
    std::set<std::pair<double, double>> decoded;
    for (const Decoded &frame : station.frames)
        decoded.insert({frame.position.lat, frame.position.lon});
    QCOMPARE(decoded, whole);
}

void TestSimulator::image_folder_plays_in_name_order()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Names sort as a.jpg, b.png, c.bmp, giving red, green, blue whatever the file format;
    // notes.txt is not an image and must not become a frame.
    testsupport::solid_image(320, 240, Qt::green).save(dir.filePath(QStringLiteral("b.png")));
    testsupport::solid_image(320, 240, Qt::red).save(dir.filePath(QStringLiteral("a.jpg")), "JPEG", 95);
    testsupport::solid_image(160, 120, Qt::blue).save(dir.filePath(QStringLiteral("c.bmp")));
    QFile(dir.filePath(QStringLiteral("notes.txt"))).open(QIODevice::WriteOnly);

    Station station;
    std::vector<SentFrame> sent;
    QVERIFY(run_simulator(to_port(station.port()) + QStringList{QStringLiteral("--images"), dir.path()}, sent));
    QCOMPARE(sent.size(), size_t(3));
    QTRY_COMPARE(station.frames.size(), size_t(3));
    const std::vector<std::pair<QColor, QSize>> expected{
        {Qt::red, {320, 240}}, {Qt::green, {320, 240}}, {Qt::blue, {160, 120}}};
    for (size_t i = 0; i < 3; ++i) {
        const QImage &image = station.frames[i].image;
        QCOMPARE(image.size(), expected[i].second);
        // Pixel (80, 60) is the centre of the smallest 160x120 image, so it lies inside all three.
        QVERIFY(near(image.pixelColor(80, 60), expected[i].first, 8));
    }
}

void TestSimulator::session_replay_reproduces_frames_and_track()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::vector<QColor> colours{Qt::red, Qt::green, Qt::blue};
    const QString folder = write_session(dir.path(), colours, SESSION_LOG);
    const QString log_path = dir.filePath(QStringLiteral("session_20240101_120000.csv"));
    // The truncated log row produces this warning every time the session is loaded. QTest fails a
    // test whose ignored message is never emitted, so the warning is required, not just tolerated.
    const QString skipped = QStringLiteral("skipped 1 unreadable lines of \"%1\"").arg(log_path);

    QString error;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(skipped));
    // Only the folder is passed; the log is found beside it.
    const std::optional<SessionLog> session = load_session(folder, error);
    QVERIFY2(session, qPrintable(error));
    QCOMPARE(session->image_paths.size(), qsizetype(3));
    QCOMPARE(session->track.size(), SESSION_TRACK.size());
    for (size_t i = 0; i < SESSION_TRACK.size(); ++i) {
        QVERIFY(std::abs(session->track[i].offset_s - SESSION_TRACK[i].offset_s) < 1e-6);
        QVERIFY(same_position(session->track[i].position, SESSION_TRACK[i].position));
    }

    Station station;
    std::vector<SentFrame> sent;
    // run_simulator loads the session again, so the same warning is expected a second time.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(skipped));
    QVERIFY(run_simulator(to_port(station.port()) + QStringList{QStringLiteral("--replay"), folder}, sent));
    QTRY_COMPARE(station.frames.size(), size_t(3));
    for (size_t i = 0; i < 3; ++i) {
        // The recorded JPEG files travel unchanged: the station shows exactly what was recorded.
        const QImage recorded(QStringLiteral("%1/frame_%2.jpg").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
        // Pixel-for-pixel equality with the file as loaded would not survive re-encoding the JPEG.
        QCOMPARE(station.frames[i].image, recorded);
        // Positions come from the log's track, not from a generated circle.
        QVERIFY(same_position(station.frames[i].position, SESSION_TRACK[i].position));
    }
}

void TestSimulator::unusable_sessions_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QString>("message");

    // The message templates take the log path as %1 and are matched as prefixes, since "cannot
    // open" is followed by a reason.
    QTest::newRow("no log") << QByteArray() << "cannot open session log %1:";
    QTest::newRow("not a session log") << QByteArray("a,b,c\n1,2,3\n") << "%1 is not a session log";
    QTest::newRow("no frames") << QByteArray("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile\n"
                                             "# FPS: 25, KB/s: 1200, PacketLoss: 0.5%\n")
                               << "session log %1 lists no frames";
}

void TestSimulator::unusable_sessions()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = write_session(dir.path(), {Qt::red}, log);
    const QString log_path = dir.filePath(QStringLiteral("session_20240101_120000.csv"));
    // An empty row stands for no log file at all: write_session writes one, and it is deleted
    // here.
    if (log.isEmpty())
        QVERIFY(QFile::remove(log_path));

    QString error;
    QVERIFY(!make_simulator({QStringLiteral("--replay"), folder}, error));
    QVERIFY2(error.startsWith(message.arg(log_path)), qPrintable(error));
}

void TestSimulator::pattern_paints_every_pixel_data()
{
    QTest::addColumn<quint32>("index");
    QTest::addColumn<QSize>("size");

    // Frame numbers whose bars have scrolled from a quarter to nearly the whole width.
    QTest::newRow("frame 40") << 40u << QSize(640, 480);
    QTest::newRow("frame 100") << 100u << QSize(640, 480);
    QTest::newRow("frame 159") << 159u << QSize(640, 480);
    QTest::newRow("frame 250, 1280x720") << 250u << QSize(1280, 720);
}

// Above the sweep and the caption, the top rows show nothing but the colour bars: each
// pixel has a bar's colour, and no colour runs wider than one bar. Memory the pattern did
// not paint shows as a wider black stripe (a fresh image of this size is zeros) or as
// colours of no bar.
void TestSimulator::pattern_paints_every_pixel()
{
    QFETCH(quint32, index);
    QFETCH(QSize, size);
    static const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green,
                                  Qt::magenta, Qt::red, Qt::blue, Qt::black};
    PatternSource source(size);
    // The picture for frame index, stamped with the same index and the current time.
    const std::optional<Picture> picture = source.picture(index, FrameStamp{index, QDateTime::currentDateTime(), {}});
    QVERIFY(picture && !picture->image.isNull());
    // Decoded from the payload the simulator sends, as the station sees it.
    const FrameEncoder encoder(Encoding::Jpeg, 90, size);
    // Encoded as JPEG at quality 90 and decoded back, as the station would see it.
    const QImage decoded = QImage::fromData(encoder.encode(*picture), "JPEG");
    QCOMPARE(decoded.size(), size);

    // Rounded up: 640 gives 80 and 1280 gives 160.
    const int bar_width = (size.width() + 7) / 8;
    constexpr int EDGE = 4; // JPEG blurs a few pixels at each colour edge
    // Rows 0 and 8 are each scanned left to right.
    for (int y : {0, 8}) {
        int run = 0;
        int run_colour = -1;
        int unmatched = 0;
        for (int x = 0; x < decoded.width(); ++x) {
            const QColor c = decoded.pixelColor(x, y);
            const auto it = std::find_if(std::begin(bars), std::end(bars),
                                         [&](const QColor &bar) { return near(c, bar, 40); });
            const QString where = QStringLiteral("row %1, x %2: %3").arg(y).arg(x).arg(c.name());
            // Counts consecutive pixels that match no bar; any match resets it, so only a stretch
            // longer than EDGE fails.
            unmatched = it == std::end(bars) ? unmatched + 1 : 0;
            QVERIFY2(unmatched <= EDGE, qPrintable(where + " is no bar's colour"));
            if (it == std::end(bars))
                continue;
            const int colour = int(it - std::begin(bars));
            // Unmatched pixels are skipped without resetting the run, so a blurred edge inside one
            // bar does not split it. At 640 wide a run may reach 80 + 4 = 84 pixels.
            run = colour == run_colour ? run + 1 : 1;
            run_colour = colour;
            QVERIFY2(run <= bar_width + EDGE, qPrintable(where + " ends a stripe wider than a bar"));
        }
    }
}

void TestSimulator::device_info_answer_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QByteArray>("size");
    // The size and fourcc columns are raw answer bytes, compared as they appear on the wire.
    QTest::addColumn<QByteArray>("fourcc");
    QTest::addColumn<QByteArray>("name");

    // The fourcc carries its first character in the least significant byte.
    QTest::newRow("jpeg pattern") << "--fps 30" << QByteArray::fromHex("028001e0") << QByteArray("GPJM")
                                  << QByteArray("varelon_sim test pattern");
    QTest::newRow("yuyv 1280x720") << "--fps 30 --encoding yuyv --size 1280x720"
                                   << QByteArray::fromHex("050002d0") << QByteArray("VYUY")
                                   << QByteArray("varelon_sim test pattern");
}

void TestSimulator::device_info_answer()
{
    QFETCH(QString, args);
    QFETCH(QByteArray, size);
    QFETCH(QByteArray, fourcc);
    QFETCH(QByteArray, name);
    QString error;
    const std::unique_ptr<Simulator> sim = make_simulator(args.split(QLatin1Char(' ')), error);
    QVERIFY(sim);
    const quint16 port = testsupport::free_udp_port();
    // The server describes the camera derived from the parsed options, so the answer reflects
    // --encoding and --size.
    DeviceInfoServer server(sim->camera(), port);
    QVERIFY(server.start());
    // These counters should appear at offsets 114 and 118 of each answer.
    server.set_counters(29.5f, 1234);

    QUdpSocket station;
    QVERIFY(station.bind(QHostAddress::AnyIPv4, 0));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Only the exact two request bytes are answered, broadcast as the station sends them.
    for (const QByteArray &datagram : {QByteArray("\x57\xAA", 2), QByteArray("\xAA\x57\x00", 3),
                                       QByteArray("\xAA\x57", 2), QByteArray("\xAA\x57", 2)})
        QCOMPARE(station.writeDatagram(datagram, QHostAddress::Broadcast, port), datagram.size());
    std::vector<QByteArray> answers;
    auto received = [&] {
        drain(station, answers);
        return answers.size();
    };
    // Waits for two answers, then waits 200 ms more and checks again, so a late answer to a
    // rejected request would still fail.
    QTRY_COMPARE(received(), size_t(2));
    QTest::qWait(200);
    QCOMPARE(received(), size_t(2));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QByteArray &a = answers[0];
    // Layout checked below: reply bytes at 0, sequence at 2, size at 6, fps at 10, fourcc at 14,
    // 32-byte path at 18, 64-byte name at 50, measured fps at 114, counter at 118, millisecond
    // time at 122 and two zero bytes at 130, all numbers big-endian.
    QCOMPARE(a.size(), 132);
    QCOMPARE(a.mid(0, 2), QByteArray::fromHex("aa56"));
    QCOMPARE(a.mid(2, 4), QByteArray::fromHex("00000000"));
    QCOMPARE(a.mid(6, 4), size);
    QCOMPARE(a.mid(10, 4), QByteArray::fromHex("41f00000")); // 30.0
    QCOMPARE(a.mid(14, 4), fourcc);
    QCOMPARE(a.mid(18, 32), QByteArray("/dev/video0").leftJustified(32, '\0'));
    QCOMPARE(a.mid(50, 64), name.leftJustified(64, '\0'));
    QCOMPARE(a.mid(114, 4), QByteArray::fromHex("41ec0000")); // 29.5
    QCOMPARE(a.mid(118, 4), QByteArray::fromHex("000004d2")); // 1234
    const qint64 stamp = qFromBigEndian<qint64>(a.constData() + 122);
    QVERIFY(stamp >= before && stamp <= after);
    QCOMPARE(a.mid(130, 2), QByteArray::fromHex("0000"));
    // The next answer differs only in its sequence number and time stamp.
    QCOMPARE(answers[1].mid(2, 4), QByteArray::fromHex("00000001"));
    // Bytes 6 to 121 cover everything between the sequence number and the time stamp.
    QCOMPARE(answers[1].mid(6, 116), a.mid(6, 116));
}

void TestSimulator::device_info_long_texts()
{
    CameraDescription camera;
    // A 40-byte path and a 67-byte name overflow their 32- and 64-byte fields.
    camera.device_path = QByteArray(40, 'p');
    camera.device_name = QByteArray(64, 'n') + "cut";
    const QByteArray answer = encode_device_info(camera, 0.0f, 0, 0, 0);
    QCOMPARE(answer.size(), 132);
    // The path is cut to its first 32 bytes with no terminator.
    QCOMPARE(answer.mid(18, 32), QByteArray(32, 'p'));
    QCOMPARE(answer.mid(50, 64), QByteArray(64, 'n'));
    // A measured rate of 0.0f encodes as four zero bytes.
    QCOMPARE(answer.mid(114, 4), QByteArray(4, '\0'));
}

void TestSimulator::device_info_reaches_station_on_shared_port_data()
{
    QTest::addColumn<bool>("station_first");
    QTest::addColumn<bool>("prompted");

    // Rows cover both bind orders, each with the answer either requested by the station or sent
    // unprompted.
    QTest::newRow("station first, request") << true << true;
    QTest::newRow("simulator first, request") << false << true;
    QTest::newRow("station first, unprompted") << true << false;
    QTest::newRow("simulator first, unprompted") << false << false;
}

// The station binds the device information port with address sharing on the same machine;
// whichever program binds last, the station gets the answers, and the simulator takes none
// of the datagrams sent to the station's address.
void TestSimulator::device_info_reaches_station_on_shared_port()
{
    QFETCH(bool, station_first);
    QFETCH(bool, prompted);
    const quint16 port = testsupport::free_udp_port();
    CameraDescription camera;
    // Only the fourcc is set; other description fields keep their defaults.
    camera.fourcc = "MJPG";
    DeviceInfoServer server(camera, port);
    QUdpSocket station;
    auto bind_station = [&] {
        // Both flags let the station share the port with the server's socket on this machine.
        return station.bind(QHostAddress::AnyIPv4, port,
                            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    };
    // The station binds before or after the server, depending on the row.
    if (station_first)
        QVERIFY(bind_station());
    QVERIFY(server.start());
    if (!station_first)
        QVERIFY(bind_station());

    if (prompted)
        station.writeDatagram(QByteArray("\xAA\x57", 2), QHostAddress::Broadcast, port);
    else
        server.announce_every(0.2, QHostAddress::LocalHost);
    // The station also hears its own broadcast request; the answer is the 132-byte datagram.
    std::vector<QByteArray> received;
    // Drains first, then searches everything received so far, so a datagram read by an earlier
    // call still counts.
    auto has = [&](const QByteArray &wanted) {
        drain(station, received);
        return std::find(received.begin(), received.end(), wanted) != received.end();
    };
    auto answer = [&] {
        drain(station, received);
        const auto it = std::find_if(received.begin(), received.end(),
                                     [](const QByteArray &d) { return d.size() == 132; });
        // An empty array when no answer has arrived, whose left(2) never matches, so QTRY_COMPARE
        // keeps polling.
        return it == received.end() ? QByteArray() : *it;
    };
    QTRY_COMPARE(answer().left(2), QByteArray::fromHex("aa56"));

    // Every datagram sent to this machine's addresses on the port reaches the station.
    QUdpSocket platform;
    QList<QByteArray> sent;
    for (int i = 0; i < 20; ++i) {
        sent << QByteArray("datagram ") + QByteArray::number(i);
        platform.writeDatagram(sent.last(), QHostAddress::LocalHost, port);
    }
    for (const QByteArray &datagram : sent)
        QTRY_VERIFY(has(datagram));
}

void TestSimulator::program_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("on_stderr");
    QTest::addColumn<QString>("text");

    // Help output goes to stdout with exit code 0 and must list the device-info interval option.
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << false
                          << "--device-info-interval <seconds>";
    QTest::newRow("help-all") << QStringList{QStringLiteral("--help-all")} << 0 << false
                              << "--device-info-interval <seconds>";
    // Errors go to stderr with exit code 2; an unknown option also suggests --help.
    QTest::newRow("bad option") << QStringList{QStringLiteral("--bogus")} << 2 << true
                                << "varelon_sim: Unknown option 'bogus'.\nTry 'varelon_sim --help'.\n";
    QTest::newRow("bad value") << QStringList{QStringLiteral("--loss"), QStringLiteral("2")} << 2 << true
                               << "varelon_sim: --loss expects a number from 0 to 1, not '2'\n";
    // A missing image folder is reported by the program with the same exit code as option errors.
    QTest::newRow("missing folder") << QStringList{QStringLiteral("--images"), QStringLiteral("/no/such/folder")}
                                    << 2 << true
                                    << "varelon_sim: image folder /no/such/folder does not exist\n";
    // Both the data port and the device information port are free ports, so the short run does not
    // meet ports already in use.
    QTest::newRow("short run") << QStringList{QStringLiteral("--frames"), QStringLiteral("2"),
                                              QStringLiteral("--port"), QString::number(testsupport::free_udp_port()),
                                              QStringLiteral("--device-info-port"),
                                              QString::number(testsupport::free_udp_port())}
                               << 0 << false << "varelon_sim: 2 frames (";
}

void TestSimulator::program()
{
    QFETCH(QStringList, args);
    QFETCH(int, exit_code);
    QFETCH(bool, on_stderr);
    QFETCH(QString, text);
    QProcess sim;
    // VARELON_SIM_PATH is a macro naming the built program; it runs as a separate process.
    sim.start(QStringLiteral(VARELON_SIM_PATH), args);
    QVERIFY(sim.waitForFinished(60000));
    // NormalExit means the program ended by itself rather than crashing; the code then tells
    // success from error.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), exit_code);
    const QString output = QString::fromUtf8(on_stderr ? sim.readAllStandardError() : sim.readAllStandardOutput());
    // On failure the whole output is printed, to show what the program said instead.
    QVERIFY2(output.contains(text), qPrintable(output));
}

// QTEST_MAIN supplies main(); the .moc include is needed because TestSimulator has Q_OBJECT inside
// this .cpp.
QTEST_MAIN(TestSimulator)
#include "tst_simulator.moc"
