/*
 * Tests GroundReceiver end to end over loopback UDP. Each test gets a fresh receiver on a free
 * port from init, records every frameDecoded emission in decoded_, and sends datagrams built by
 * make_chunk and make_frame from a separate socket. Delivery is asynchronous, so tests either wait
 * with QTRY_COMPARE on decoded_ or call sync(), whose extra frame can only be decoded after
 * everything sent before it. Log lines are checked through LogCapture, and statsUpdated through
 * QSignalSpy after advancing now_, the value handed to started_receiver. Each data-driven slot is
 * preceded by a _data function of the same stem that supplies its rows.
 */
#include "FrameDecoder.h"
#include "GroundReceiver.h"
#include "receiversupport.h"
#include "testsupport.h"

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <limits>
#include <iostream>
#include <random>
#include <sstream>

using namespace testsupport;

namespace {

// One frameDecoded emission: the image and the position exactly as the signal delivered them.
struct Decoded {
    QImage image;
    double lat, lon, alt;
};

// YUYV bytes of a frame filled with one colour given as Y, U, V.
QByteArray yuyv_fill(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    // YUYV uses two bytes per pixel, so 640x480 gives 614400 bytes. Each 4-byte group Y U Y V
    // covers two horizontal pixels sharing one U and V, which is why the loop steps by 4.
    QByteArray bytes(qsizetype(width) * height * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); i += 4) {
        bytes[i] = char(y);
        bytes[i + 1] = char(u);
        bytes[i + 2] = char(y);
        bytes[i + 3] = char(v);
    }
    return bytes;
}

} // namespace

class GroundReceiverTest : public QObject {
    Q_OBJECT

public:
    // Registering QImage lets the receiver's QImage signal arguments travel through queued
    // connections and signal spies.
    GroundReceiverTest() { qRegisterMetaType<QImage>(); }

private slots:
    void init();
    void cleanup();

    void shuffled_jpeg_frame_carries_its_gps();
    void progress_and_preview_lines();
    void non_finite_gps_passes_through();
    // QtTest runs yuyv_sizes_keep_colour once per row added here, fetching width and height with
    // QFETCH.
    void yuyv_sizes_keep_colour_data();
    void yuyv_sizes_keep_colour();
    void raw_frames_of_the_shown_sender_arriving_in_parts();
    void png_decoded_through_fallback();
    void malformed_datagrams_logged_every_time_data();
    void malformed_datagrams_logged_every_time();
    void malformed_datagrams_throttled_data();
    void malformed_datagrams_throttled();
    void duplicates_keep_first_copy();
    void completed_frame_id_starts_a_new_buffer();
    void burst_beyond_one_batch_is_read_whole();
    void malformed_datagrams_not_counted();
    void start_prints_and_bind_failure_reports();

private:
    // send_all writes each datagram to the receiver's port on loopback from sender_.
    void send(const std::vector<QByteArray> &datagrams) { send_all(*sender_, datagrams, port_); }
    void send(const QByteArray &datagram) { send(std::vector<QByteArray>{datagram}); }
    // A valid one-chunk frame sent last: once it is decoded, everything sent before it
    // has been through the intake (loopback keeps the order).
    void sync();

    std::unique_ptr<GroundReceiver> rx_;
    std::unique_ptr<QUdpSocket> sender_;
    std::vector<Decoded> decoded_;
    quint16 port_ = 0;
    // Reset to the same start in init so every test sees the same clock; tests advance it to reach
    // the receiver's one-second reports.
    uint64_t now_ = 1'000'000;
    // Sync frame ids start far above the ids tests use, so a sync frame never joins a test's
    // frame; the pre-increment makes the first one 4'000'000'001.
    uint32_t sync_id_ = 4'000'000'000u;
};

void GroundReceiverTest::init()
{
    now_ = 1'000'000;
    port_ = free_udp_port();
    rx_ = started_receiver(port_, now_);
    QVERIFY(rx_->is_running());
    decoded_.clear();
    // Connected after start, so the slot only ever sees frames sent by the test body.
    connect(rx_.get(), &GroundReceiver::frameDecoded, this,
            [this](const QImage &img, double lat, double lon, double alt) {
                decoded_.push_back({img, lat, lon, alt});
            });
    sender_ = std::make_unique<QUdpSocket>();
}

void GroundReceiverTest::cleanup()
{
    // The receiver goes first, closing its socket before the sending socket is destroyed.
    rx_.reset();
    sender_.reset();
}

void GroundReceiverTest::sync()
{
    // QTRY_COMPARE waits for exactly one new image, and pop_back then drops it, which relies on
    // the sync frame being the last one emitted.
    const size_t before = decoded_.size();
    ChunkFields f;
    f.frame_id = ++sync_id_;
    send(make_chunk(f, encode_image(solid_image(8, 8, Qt::white), "JPEG")));
    QTRY_COMPARE(decoded_.size(), before + 1);
    decoded_.pop_back();
}

void GroundReceiverTest::shuffled_jpeg_frame_carries_its_gps()
{
    const QByteArray jpeg = encode_image(solid_image(320, 240, Qt::blue), "JPEG", 95);
    ChunkFields f;
    f.frame_id = 77;
    f.lat = -33.8688;
    f.lon = 151.2093;
    f.alt = 58.25;
    // 200-byte chunks; a 320x240 quality-95 JPEG needs more than five of them, checked next, so
    // the shuffle really reorders.
    std::vector<QByteArray> datagrams = make_frame(f, jpeg, 200);
    QVERIFY(datagrams.size() > 5);
    // A fixed seed makes the shuffled order the same on every run.
    std::mt19937 rng(7);
    std::shuffle(datagrams.begin(), datagrams.end(), rng);
    send(datagrams);

    QTRY_COMPARE(decoded_.size(), size_t(1));
    QCOMPARE(decoded_[0].image.size(), QSize(320, 240));
    QCOMPARE(decoded_[0].lat, -33.8688);
    QCOMPARE(decoded_[0].lon, 151.2093);
    QCOMPARE(decoded_[0].alt, 58.25);
}

void GroundReceiverTest::progress_and_preview_lines()
{
    LogCapture log;
    ChunkFields f;
    f.frame_id = 5;
    // The payload is 3 header bytes plus 250 'x', 253 bytes in all, so 10-byte chunks give 26 (25
    // full plus 3 bytes). Progress is logged at 10, 20 and 25 received, missing being 26 minus
    // received; the chunk-0 preview shows ff d8 01 and then 0x78 for 'x'.
    std::vector<QByteArray> datagrams = make_frame(f, QByteArray(25 * 10, 'x').prepend("\xff\xd8\x01", 3), 10);
    datagrams.pop_back(); // 25 of 26 chunks: the frame stays open
    QCOMPARE(datagrams.size(), size_t(25));
    send(datagrams);
    // Ensures all 25 chunks were processed before the log is read.
    sync();

    QCOMPARE(log.starting_with(QtDebugMsg, "帧 5 接收进度:"),
             (QStringList{"帧 5 接收进度: 10 / 26 缺少分片: 16", "帧 5 接收进度: 20 / 26 缺少分片: 6",
                          "帧 5 接收进度: 25 / 26 缺少分片: 1"}));
    QCOMPARE(log.starting_with(QtDebugMsg, "帧 5 分片0"),
             QStringList{R"(帧 5 分片0前8字节: "ff d8 01 78 78 78 78 78 " 期望JPEG头: ff d8)"});
}

// The position is the platform's to report; whatever it sends reaches the window as sent.
void GroundReceiverTest::non_finite_gps_passes_through()
{
    ChunkFields f;
    f.frame_id = 12;
    f.lat = std::numeric_limits<double>::quiet_NaN();
    f.lon = std::numeric_limits<double>::infinity();
    f.alt = -std::numeric_limits<double>::infinity();
    send(make_chunk(f, encode_image(solid_image(8, 8, Qt::red), "JPEG")));
    QTRY_COMPARE(decoded_.size(), size_t(1));
    // NaN never compares equal to itself, so it is checked with isnan rather than QCOMPARE.
    QVERIFY(std::isnan(decoded_[0].lat));
    QCOMPARE(decoded_[0].lon, std::numeric_limits<double>::infinity());
    QCOMPARE(decoded_[0].alt, -std::numeric_limits<double>::infinity());
}

void GroundReceiverTest::yuyv_sizes_keep_colour_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("640x480") << 640 << 480;
    QTest::newRow("1280x720") << 1280 << 720;
    QTest::newRow("1920x1080") << 1920 << 1080;
}

void GroundReceiverTest::yuyv_sizes_keep_colour()
{
    QFETCH(int, width);
    QFETCH(int, height);
    ChunkFields f;
    f.frame_id = 300;
    f.lat = 1.5;
    // The check below expects these Y, U and V values to come out near pure red. Sizes are
    // width*height*2, e.g. 1920x1080 sends 4147200 bytes split at MAX_PAYLOAD_SIZE.
    send(make_frame(f, yuyv_fill(width, height, 76, 85, 255), MAX_PAYLOAD_SIZE));

    QTRY_COMPARE(decoded_.size(), size_t(1));
    const QImage &image = decoded_[0].image;
    QCOMPARE(image.size(), QSize(width, height));
    QCOMPARE(image.format(), QImage::Format_RGB888);
    const QColor pixel = image.pixelColor(width / 2, height / 2);
    QVERIFY2(pixel.red() > 240 && pixel.green() < 20 && pixel.blue() < 20, qPrintable(pixel.name()));
    QCOMPARE(decoded_[0].lat, 1.5);
}

// The sender on display has its raw frames converted while they arrive: here in reads of
// their own, with a newer frame overtaking an older one. Every picture is the frame's
// pixels exactly, as the whole payload decodes.
void GroundReceiverTest::raw_frames_of_the_shown_sender_arriving_in_parts()
{
    sync(); // the sender is on display from here on
    // 614400 is 640*480*2 and 1843200 is 1280*720*2, the sizes the expected decode_yuyv calls use.
    const QByteArray older = noise(614400, 1);
    const QByteArray newer = noise(614400, 2);
    const QByteArray later = noise(1843200, 3);
    ChunkFields f;
    f.frame_id = 10;
    std::vector<QByteArray> older_chunks = make_frame(f, older, MAX_PAYLOAD_SIZE);
    f.frame_id = 11;
    const std::vector<QByteArray> newer_chunks = make_frame(f, newer, MAX_PAYLOAD_SIZE);
    f.frame_id = 12;
    const std::vector<QByteArray> later_chunks = make_frame(f, later, MAX_PAYLOAD_SIZE);

    const auto part = [](const std::vector<QByteArray> &chunks, size_t from, size_t to) {
        return std::vector<QByteArray>(chunks.begin() + qsizetype(from), chunks.begin() + qsizetype(to));
    };
    // The first half of frame 10 is read alone; frame 11 then arrives whole and decodes first, and
    // only the rest of frame 10 completes it, so decoded_ holds newer before older.
    send(part(older_chunks, 0, older_chunks.size() / 2));
    sync();
    send(newer_chunks);
    QTRY_COMPARE(decoded_.size(), size_t(1));
    send(part(older_chunks, older_chunks.size() / 2, older_chunks.size()));
    QTRY_COMPARE(decoded_.size(), size_t(2));
    // The later frame is split in thirds with a sync between each, so every part is read
    // separately; the last part also takes the remainder of size/3.
    const size_t third = later_chunks.size() / 3;
    send(part(later_chunks, 0, third));
    sync();
    send(part(later_chunks, third, 2 * third));
    sync();
    send(part(later_chunks, 2 * third, later_chunks.size()));
    QTRY_COMPARE(decoded_.size(), size_t(3));

    // Exact QImage equality: every pixel must match decoding the full payload at once.
    QCOMPARE(decoded_[0].image, decode_yuyv(to_vector(newer), 640, 480));
    QCOMPARE(decoded_[1].image, decode_yuyv(to_vector(older), 640, 480));
    QCOMPARE(decoded_[2].image, decode_yuyv(to_vector(later), 1280, 720));
}

void GroundReceiverTest::png_decoded_through_fallback()
{
    // Random pixels make a PNG whose size is not 614400, so the log shows the receiver trying YUYV
    // at an estimated 640x480, failing on size, then trying JPEG, and the result is still a
    // 200x150 image.
    QImage noise(200, 150, QImage::Format_RGB32);
    std::mt19937 rng(1);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, rng());
    const QByteArray png = encode_image(noise, "PNG");
    LogCapture log;
    ChunkFields f;
    f.frame_id = 9;
    send(make_frame(f, png, MAX_PAYLOAD_SIZE));

    QTRY_COMPARE(decoded_.size(), size_t(1));
    QCOMPARE(decoded_[0].image.size(), QSize(200, 150));
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList{QString("YUYV数据大小不匹配：期望 614400 实际 %1").arg(png.size())});
    QCOMPARE(log.count(QtDebugMsg, "帧 9 无法确定分辨率，使用估算值: 640 x 480"), 1);
    QCOMPARE(log.count(QtDebugMsg, "帧 9 YUYV转换失败，尝试作为JPEG解码"), 1);
}

void GroundReceiverTest::malformed_datagrams_logged_every_time_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("warning");

    ChunkFields f;
    f.frame_id = 12;
    // The check is index >= total, so total 3 rejects index 3, and total 0 rejects even index 0.
    f.total_chunks = 3;
    f.chunk_index = 3;
    QTest::newRow("index equals total") << make_chunk(f, "abc") << "帧 12 分片索引无效: 3 >= 3";
    f.total_chunks = 0;
    f.chunk_index = 0;
    QTest::newRow("zero chunks") << make_chunk(f, "abc") << "帧 12 分片索引无效: 0 >= 0";
    f.total_chunks = 3;
    // Expected size 53 for a 3-byte payload means a 50-byte header, the same 50-byte minimum the
    // throttled rows report.
    QTest::newRow("one byte too long") << make_chunk(f, "abc") + "x" << "帧 12 分片 0 包大小不匹配: 期望 53 实际 54";
    QTest::newRow("one byte short") << make_chunk(f, "abc").chopped(1) << "帧 12 分片 0 包大小不匹配: 期望 53 实际 52";
}

void GroundReceiverTest::malformed_datagrams_logged_every_time()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, warning);
    LogCapture log;
    send(datagram);
    send(datagram);
    sync();
    // Both sends log the warning: these checks are not throttled.
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{warning, warning}));
}

void GroundReceiverTest::malformed_datagrams_throttled_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("warning");

    // Both rows fall below the 50-byte minimum, an empty datagram included.
    QTest::newRow("49 bytes") << QByteArray(49, 'x') << "收到过小的数据包: 49 字节，需要至少 50 字节";
    QTest::newRow("empty datagram") << QByteArray() << "收到过小的数据包: 0 字节，需要至少 50 字节";
    QByteArray swapped = make_chunk(ChunkFields{}, "abc");
    // Swapping the two magic bytes makes the magic invalid; the warning shows the received bytes
    // in hex.
    std::swap(swapped[0], swapped[1]);
    QTest::newRow("big-endian magic") << swapped << R"(收到无效魔数的数据包，魔数: "55aa" 期望: 0xAA55)";
    QByteArray odd = make_chunk(ChunkFields{}, "abc");
    odd[0] = 0x34;
    odd[1] = 0x12;
    QTest::newRow("other magic") << odd << R"(收到无效魔数的数据包，魔数: "1234" 期望: 0xAA55)";
}

// The counters live for the whole process, so any 100 consecutive bad datagrams of
// one kind produce exactly one warning, and 200 produce two.
void GroundReceiverTest::malformed_datagrams_throttled()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, warning);
    LogCapture log;
    // The first 100 give one warning and the next 200 two more, three in all. Each row sends a
    // multiple of 100, so the shared counter stays aligned for the next row.
    send(std::vector<QByteArray>(100, datagram));
    sync();
    QCOMPARE(log.lines(QtWarningMsg), QStringList{warning});
    send(std::vector<QByteArray>(200, datagram));
    sync();
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{warning, warning, warning}));
}

void GroundReceiverTest::duplicates_keep_first_copy()
{
    const QByteArray jpeg = encode_image(solid_image(64, 48, Qt::green), "JPEG");
    ChunkFields f;
    f.frame_id = 21;
    std::vector<QByteArray> datagrams = make_frame(f, jpeg, 100);
    QVERIFY(datagrams.size() >= 3);
    // A copy of chunk 1 whose payload after the 50-byte header is zeroed, sent right after the
    // real one. If the copy replaced the original the image would not be green; chunk 0 goes last
    // so the frame only completes once both were seen.
    QByteArray forged = datagrams[1];
    std::fill(forged.begin() + 50, forged.end(), char(0));
    LogCapture log;
    std::vector<QByteArray> order{datagrams[1], forged};
    order.insert(order.end(), datagrams.begin() + 2, datagrams.end());
    order.push_back(datagrams[0]);
    send(order);

    QTRY_COMPARE(decoded_.size(), size_t(1));
    QCOMPARE(decoded_[0].image.pixelColor(10, 10).green() > 200, true);
    QCOMPARE(log.count(QtDebugMsg, "帧 21 分片 1 已存在，忽略重复包"), 1);
}

void GroundReceiverTest::completed_frame_id_starts_a_new_buffer()
{
    ChunkFields f;
    f.frame_id = 44;
    const QByteArray single = make_chunk(f, encode_image(solid_image(16, 16, Qt::red), "JPEG"));
    // The same single-chunk frame twice decodes twice: each copy completes its frame at once, so
    // the second opens a new buffer.
    send({single, single});
    QTRY_COMPARE(decoded_.size(), size_t(2));

    // A chunk that comes after its frame completed is no duplicate: it opens the id anew.
    const std::vector<QByteArray> pair = make_frame(f, QByteArray(20, 'q'), 10);
    LogCapture log;
    send({pair[0], pair[1], pair[1]});
    sync();
    QCOMPARE(log.starting_with(QtDebugMsg, "帧 44 分片 1 已存在"), QStringList{});
}

// More datagrams than one read batch wait in the socket: all are read, none lost.
void GroundReceiverTest::burst_beyond_one_batch_is_read_whole()
{
    const QByteArray jpeg = encode_image(solid_image(8, 8, Qt::red), "JPEG");
    std::vector<QByteArray> burst;
    for (uint32_t id = 1; id <= 300; ++id) {
        ChunkFields f;
        f.frame_id = id;
        burst.push_back(make_chunk(f, jpeg));
    }
    // 300 single-chunk frames written back to back without yielding to the event loop, so they
    // queue in the socket together.
    for (const QByteArray &d : burst)
        sender_->writeDatagram(d, QHostAddress::LocalHost, port_);
    QTRY_COMPARE(decoded_.size(), size_t(300));
}

// Datagrams that fail a check are not counted: 400 of them, 2 kB each, leave the next
// report's kilobytes at what the valid frames brought.
void GroundReceiverTest::malformed_datagrams_not_counted()
{
    ChunkFields f;
    f.chunk_index = 1;
    const QByteArray bad_index = make_chunk(f, QByteArray(2000, 'x'));
    f.chunk_index = 0;
    const QByteArray bad_length = make_chunk(f, QByteArray(2000, 'x')) + "x";
    QByteArray bad_magic = bad_index;
    bad_magic[0] = 0x34;
    std::vector<QByteArray> datagrams;
    for (const QByteArray &d : {bad_index, bad_length, bad_magic, QByteArray(49, 'x')})
        datagrams.insert(datagrams.end(), 100, d);
    // A no-op handler keeps the flood of warnings out of the test output; the previous handler is
    // restored after sync.
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    send(datagrams);
    sync();
    qInstallMessageHandler(previous);
    // The spy is created after sync, so its first report is the tick that follows advancing now_
    // by 1000.
    QSignalSpy stats(rx_.get(), &GroundReceiver::statsUpdated);
    now_ += 1000;
    QVERIFY(stats.wait(2500));
    QCOMPARE(stats[0][0].toInt(), 1); // the sync frame
    // Zero kilobytes: none of the rejected datagrams' bytes were added.
    QCOMPARE(stats[0][1].toInt(), 0);
}

void GroundReceiverTest::start_prints_and_bind_failure_reports()
{
    const quint16 port = free_udp_port();
    GroundReceiver first(nullptr, port);
    std::ostringstream out;
    // std::cout is redirected to capture the start message and restored before comparing, so later
    // output is not swallowed.
    auto *old = std::cout.rdbuf(out.rdbuf());
    first.start();
    std::cout.rdbuf(old);
    QCOMPARE(QString::fromStdString(out.str()), QString("✓ UDP 接收器已启动，监听端口: %1\n").arg(port));

    GroundReceiver second(nullptr, port);
    QSignalSpy errors(&second, &GroundReceiver::error);
    QSignalSpy stats(&second, &GroundReceiver::statsUpdated);
    // Binding the port the first receiver holds fails, and the error is emitted during start,
    // since it is counted right after.
    second.start();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toString(), QString("无法绑定 UDP 端口 %1: The bound address is already in use").arg(port));
    QVERIFY(!second.is_running());
    // The timer keeps reporting after a failed bind.
    QVERIFY(stats.wait(2500));
    // A receiver that never bound reports zero frames and zero kilobytes.
    QCOMPARE(stats[0], (QVariantList{0, 0}));

    first.stop();
    QVERIFY(!first.is_running());
}

QTEST_GUILESS_MAIN(GroundReceiverTest)
#include "tst_groundreceiver.moc"
