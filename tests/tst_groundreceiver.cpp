#include "GroundReceiver.h"
#include "testsupport.h"

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <limits>
#include <iostream>
#include <random>
#include <sstream>

using namespace testsupport;

// Reaches the receiver's private parts where a real socket cannot set the stage
// (a chunk map that the intake never builds, the exact sweep instant).
struct GroundReceiverProbe {
    GroundReceiver &rx;
    void sweep() { rx.cleanup_timeout_frames(); }
    void complete(const FrameBuffer &frame)
    {
        std::lock_guard<std::mutex> lock(rx.frame_buffers_mutex_);
        rx.handle_complete_frame(frame);
    }
    QImage decode_jpeg(const std::vector<uint8_t> &data) { return rx.decode_jpeg(data); }
    QImage decode_yuyv(const std::vector<uint8_t> &data, int w, int h) { return rx.decode_yuyv(data, w, h); }
    void feed(const QByteArray &d, SenderId sender = make_sender_id(0x7f000001, 40000))
    {
        rx.process_packet(reinterpret_cast<const uint8_t *>(d.constData()), size_t(d.size()), sender);
    }
    size_t pending_bytes() const { return rx.frame_buffers_.pending_bytes(); }
    uint32_t oldest_pending() const { return rx.frame_buffers_.oldest()->frame_id; }
    uint32_t total_packets() const { return rx.stats_.total_packets; }
    uint32_t dropped_frames() const { return rx.stats_.dropped_frames; }
    size_t frames_pending() const { return rx.frame_buffers_.pending_frames(); }
};

namespace {

struct Decoded {
    QImage image;
    double lat, lon, alt;
};

// YUYV bytes of a frame filled with one colour given as Y, U, V.
QByteArray yuyv_fill(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    QByteArray bytes(qsizetype(width) * height * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); i += 4) {
        bytes[i] = char(y);
        bytes[i + 1] = char(u);
        bytes[i + 2] = char(y);
        bytes[i + 3] = char(v);
    }
    return bytes;
}

FrameBuffer frame_of(uint32_t id, uint16_t total, const std::vector<std::pair<uint16_t, QByteArray>> &chunks)
{
    FrameBuffer frame;
    frame.frame_id = id;
    frame.total_chunks = total;
    for (const auto &chunk : chunks)
        frame.chunks[chunk.first] = to_vector(chunk.second);
    return frame;
}

} // namespace

class GroundReceiverTest : public QObject {
    Q_OBJECT

public:
    GroundReceiverTest() { qRegisterMetaType<QImage>(); }

private slots:
    void init();
    void cleanup();

    void shuffled_jpeg_frame_carries_its_gps();
    void progress_and_preview_lines();
    void non_finite_gps_passes_through();
    void yuyv_sizes_keep_colour_data();
    void yuyv_sizes_keep_colour();
    void png_decoded_through_fallback();
    void estimate_thresholds_data();
    void estimate_thresholds();
    void completion_failures_data();
    void completion_failures();
    void malformed_datagrams_logged_every_time_data();
    void malformed_datagrams_logged_every_time();
    void malformed_datagrams_throttled_data();
    void malformed_datagrams_throttled();
    void duplicates_keep_first_copy();
    void disagreeing_total_chunks_never_complete();
    void completed_frame_id_starts_a_new_buffer();
    void burst_beyond_one_batch_is_read_whole();
    void pending_memory_is_capped();
    void sweep_boundary();
    void sweep_several_frames_in_id_order();
    void statistics_window_data();
    void statistics_window();
    void statistics_tick_spacing_data();
    void statistics_tick_spacing();
    void decode_jpeg_cases();
    void decode_yuyv_cases();
    void start_prints_and_bind_failure_reports();

private:
    void send(const std::vector<QByteArray> &datagrams) { send_all(*sender_, datagrams, port_); }
    void send(const QByteArray &datagram) { send(std::vector<QByteArray>{datagram}); }
    // A valid one-chunk frame sent last: once it is decoded, everything sent before it
    // has been through the intake (loopback keeps the order).
    void sync();

    std::unique_ptr<GroundReceiver> rx_;
    std::unique_ptr<QUdpSocket> sender_;
    std::vector<Decoded> decoded_;
    quint16 port_ = 0;
    uint64_t now_ = 1'000'000;
    uint32_t sync_id_ = 4'000'000'000u;
};

void GroundReceiverTest::init()
{
    now_ = 1'000'000;
    port_ = free_udp_port();
    rx_ = std::make_unique<GroundReceiver>(nullptr, port_);
    rx_->set_clock([this] { return now_; });
    std::ostringstream discard;
    auto *old = std::cout.rdbuf(discard.rdbuf());
    rx_->start();
    std::cout.rdbuf(old);
    QVERIFY(rx_->is_running());
    decoded_.clear();
    connect(rx_.get(), &GroundReceiver::frameDecoded, this,
            [this](const QImage &img, double lat, double lon, double alt) {
                decoded_.push_back({img, lat, lon, alt});
            });
    sender_ = std::make_unique<QUdpSocket>();
}

void GroundReceiverTest::cleanup()
{
    rx_.reset();
    sender_.reset();
}

void GroundReceiverTest::sync()
{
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
    std::vector<QByteArray> datagrams = make_frame(f, jpeg, 200);
    QVERIFY(datagrams.size() > 5);
    std::mt19937 rng(7);
    std::shuffle(datagrams.begin(), datagrams.end(), rng);
    send(datagrams);

    QTRY_COMPARE(decoded_.size(), size_t(1));
    QCOMPARE(decoded_[0].image.size(), QSize(320, 240));
    QCOMPARE(decoded_[0].lat, -33.8688);
    QCOMPARE(decoded_[0].lon, 151.2093);
    QCOMPARE(decoded_[0].alt, 58.25);
    QCOMPARE(GroundReceiverProbe{*rx_}.frames_pending(), size_t(0));
}

void GroundReceiverTest::progress_and_preview_lines()
{
    LogCapture log;
    ChunkFields f;
    f.frame_id = 5;
    std::vector<QByteArray> datagrams = make_frame(f, QByteArray(25 * 10, 'x').prepend("\xff\xd8\x01", 3), 10);
    datagrams.pop_back(); // 25 of 26 chunks: the frame stays open
    QCOMPARE(datagrams.size(), size_t(25));
    send(datagrams);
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
    send(make_frame(f, yuyv_fill(width, height, 76, 85, 255), MAX_PAYLOAD_SIZE));

    QTRY_COMPARE(decoded_.size(), size_t(1));
    const QImage &image = decoded_[0].image;
    QCOMPARE(image.size(), QSize(width, height));
    QCOMPARE(image.format(), QImage::Format_RGB888);
    const QColor pixel = image.pixelColor(width / 2, height / 2);
    QVERIFY2(pixel.red() > 240 && pixel.green() < 20 && pixel.blue() < 20, qPrintable(pixel.name()));
    QCOMPARE(decoded_[0].lat, 1.5);
}

void GroundReceiverTest::png_decoded_through_fallback()
{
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

void GroundReceiverTest::estimate_thresholds_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("resolution");
    QTest::newRow("979999") << 979999 << "640 x 480";
    QTest::newRow("980000") << 980000 << "1280 x 720";
    QTest::newRow("1999999") << 1999999 << "1280 x 720";
    QTest::newRow("2000000") << 2000000 << "1920 x 1080";
    QTest::newRow("one byte 0xff") << 1 << "640 x 480";
}

void GroundReceiverTest::estimate_thresholds()
{
    QFETCH(int, bytes);
    QFETCH(QString, resolution);
    LogCapture log;
    GroundReceiverProbe probe{*rx_};
    probe.complete(frame_of(3, 1, {{0, QByteArray(bytes, char(0xFF))}}));

    QCOMPARE(log.count(QtDebugMsg, "帧 3 无法确定分辨率，使用估算值: " + resolution), 1);
    QCOMPARE(log.count(QtDebugMsg, QString("帧 3 检测到YUYV格式，数据大小: %1 分辨率: %2").arg(bytes).arg(resolution)),
             1);
    QCOMPARE(probe.dropped_frames(), 1u);
    QVERIFY(decoded_.empty());
}

void GroundReceiverTest::completion_failures_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<uint>("dropped");

    QTest::newRow("more entries than chunks") << 3 << QList<int>{0, 1, 2, 3} << QByteArray("ab") << QStringList{
        "帧 8 分片数量不匹配: 4 != 3 ，跳过处理"} << 1u;
    QTest::newRow("gap below total") << 3 << QList<int>{0, 1, 7} << QByteArray("ab")
                                     << QStringList{R"(帧 8 缺少分片: "2 " ，跳过处理)"} << 1u;
    QTest::newRow("all chunks empty") << 2 << QList<int>{0, 1} << QByteArray() << QStringList{"帧 8 合并后数据为空"}
                                      << 0u;
    QTest::newRow("undecodable bytes") << 1 << QList<int>{0} << QByteArray("\xab\xcd\xef")
                                       << QStringList{"YUYV数据大小不匹配：期望 614400 实际 3",
                                                      R"(JPEG解码失败，数据大小: 3 前8字节: "abcdef")",
                                                      R"(帧 8 所有解码方式都失败，数据大小: 3 前16字节: "abcdef")"}
                                       << 1u;
    // A real JPEG whose frame header claims 65,500 x 65,500 pixels: refused before any
    // pixel memory is allocated.
    QByteArray huge = encode_image(solid_image(16, 16, Qt::red), "JPEG");
    const qsizetype sof = huge.indexOf("\xff\xc0");
    huge.replace(sof + 5, 4, QByteArray("\xff\xdc\xff\xdc", 4));
    QTest::newRow("65500 x 65500 header") << 1 << QList<int>{0} << huge
                                          << QStringList{QString(R"(JPEG解码失败，数据大小: %1 前8字节: "%2")")
                                                             .arg(huge.size()).arg(QString(huge.left(8).toHex())),
                                                         QString(R"(帧 8 所有解码方式都失败，数据大小: %1 前16字节: "%2")")
                                                             .arg(huge.size()).arg(QString(huge.left(16).toHex()))}
                                          << 1u;
    QTest::newRow("jpeg marker, bad body") << 1 << QList<int>{0} << QByteArray("\xff\xd8\x00\x01", 4)
                                           << QStringList{R"(JPEG解码失败，数据大小: 4 前8字节: "ffd80001")",
                                                          R"(帧 8 所有解码方式都失败，数据大小: 4 前16字节: "ffd80001")"}
                                           << 1u;
}

void GroundReceiverTest::completion_failures()
{
    QFETCH(int, total);
    QFETCH(QList<int>, indices);
    QFETCH(QByteArray, chunk);
    QFETCH(QStringList, warnings);
    QFETCH(uint, dropped);

    std::vector<std::pair<uint16_t, QByteArray>> chunks;
    for (int index : indices)
        chunks.emplace_back(uint16_t(index), chunk);
    LogCapture log;
    GroundReceiverProbe probe{*rx_};
    probe.complete(frame_of(8, uint16_t(total), chunks));

    QCOMPARE(log.lines(QtWarningMsg), warnings);
    QCOMPARE(probe.dropped_frames(), dropped);
    QVERIFY(decoded_.empty());
    if (chunk.size() == 3)
        QCOMPARE(log.count(QtDebugMsg, R"(前16字节(hex): "ab cd ef ")"), 1);
}

void GroundReceiverTest::malformed_datagrams_logged_every_time_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("warning");

    ChunkFields f;
    f.frame_id = 12;
    f.total_chunks = 3;
    f.chunk_index = 3;
    QTest::newRow("index equals total") << make_chunk(f, "abc") << "帧 12 分片索引无效: 3 >= 3";
    f.total_chunks = 0;
    f.chunk_index = 0;
    QTest::newRow("zero chunks") << make_chunk(f, "abc") << "帧 12 分片索引无效: 0 >= 0";
    f.total_chunks = 3;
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
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{warning, warning}));
    QCOMPARE(GroundReceiverProbe{*rx_}.total_packets(), 1u); // the sync frame alone
    QCOMPARE(GroundReceiverProbe{*rx_}.frames_pending(), size_t(0));
}

void GroundReceiverTest::malformed_datagrams_throttled_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("warning");

    QTest::newRow("49 bytes") << QByteArray(49, 'x') << "收到过小的数据包: 49 字节，需要至少 50 字节";
    QTest::newRow("empty datagram") << QByteArray() << "收到过小的数据包: 0 字节，需要至少 50 字节";
    QByteArray swapped = make_chunk(ChunkFields{}, "abc");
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
    send(std::vector<QByteArray>(100, datagram));
    sync();
    QCOMPARE(log.lines(QtWarningMsg), QStringList{warning});
    send(std::vector<QByteArray>(200, datagram));
    sync();
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{warning, warning, warning}));
    QCOMPARE(GroundReceiverProbe{*rx_}.total_packets(), 2u);
}

void GroundReceiverTest::duplicates_keep_first_copy()
{
    const QByteArray jpeg = encode_image(solid_image(64, 48, Qt::green), "JPEG");
    ChunkFields f;
    f.frame_id = 21;
    std::vector<QByteArray> datagrams = make_frame(f, jpeg, 100);
    QVERIFY(datagrams.size() >= 3);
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
    QCOMPARE(GroundReceiverProbe{*rx_}.total_packets(), uint32_t(datagrams.size() + 1));
}

void GroundReceiverTest::disagreeing_total_chunks_never_complete()
{
    LogCapture log;
    ChunkFields f;
    f.frame_id = 31;
    f.total_chunks = 2;
    f.chunk_index = 0;
    const QByteArray first = make_chunk(f, "\xff\xd8");
    f.total_chunks = 3;
    f.chunk_index = 2;
    const QByteArray stray = make_chunk(f, "zz");
    f.total_chunks = 2;
    f.chunk_index = 1;
    const QByteArray second = make_chunk(f, "yy");
    send({first, stray, second, second});
    sync();

    const QString mismatch = "帧 31 is_complete()检查不一致: is_complete()= true chunks.size()= 3 total_chunks= 2 "
                             "has_first_chunk= true";
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{mismatch, R"(缺少的分片: "")", mismatch, R"(缺少的分片: "")"}));
    QVERIFY(decoded_.empty());
    GroundReceiverProbe probe{*rx_};
    QCOMPARE(probe.frames_pending(), size_t(1));
    now_ += 5001;
    probe.sweep();
    QCOMPARE(probe.frames_pending(), size_t(0));
}

void GroundReceiverTest::completed_frame_id_starts_a_new_buffer()
{
    ChunkFields f;
    f.frame_id = 44;
    const QByteArray single = make_chunk(f, encode_image(solid_image(16, 16, Qt::red), "JPEG"));
    send({single, single});
    QTRY_COMPARE(decoded_.size(), size_t(2));

    const std::vector<QByteArray> pair = make_frame(f, QByteArray(20, 'q'), 10);
    send({pair[0], pair[1], pair[1]});
    sync();
    QCOMPARE(GroundReceiverProbe{*rx_}.frames_pending(), size_t(1)); // the late duplicate waits for the sweep
}

// More datagrams than one read batch wait in the socket: all are read, none lost.
void GroundReceiverTest::burst_beyond_one_batch_is_read_whole()
{
    std::vector<QByteArray> burst;
    for (uint32_t id = 1; id <= 300; ++id) {
        ChunkFields f;
        f.frame_id = id;
        f.total_chunks = 2;
        burst.push_back(make_chunk(f, "abcdefgh"));
    }
    for (const QByteArray &d : burst)
        sender_->writeDatagram(d, QHostAddress::LocalHost, port_);
    sync();
    QCOMPARE(GroundReceiverProbe{*rx_}.total_packets(), 301u);
    QCOMPARE(GroundReceiverProbe{*rx_}.frames_pending(), size_t(300));
}

// A sender that opens frames and never completes them: the frames held stay under the
// caps, the oldest go first and are counted, and sound frames still get through.
void GroundReceiverTest::pending_memory_is_capped()
{
    GroundReceiverProbe probe{*rx_};
    LogCapture log;
    ChunkFields f;
    f.total_chunks = 65535;
    f.chunk_index = 1;
    QByteArray datagram = make_chunk(f, QByteArray(MAX_PAYLOAD_SIZE, 'h'));
    constexpr uint32_t FRAMES = 200'000; // some 284 MB of payload
    for (uint32_t id = 1; id <= FRAMES; ++id) {
        std::memcpy(datagram.data() + 2, &id, sizeof id);
        probe.feed(datagram);
    }
    QVERIFY(probe.pending_bytes() <= MAX_PENDING_FRAME_BYTES);
    QCOMPARE(probe.frames_pending(), size_t(MAX_PENDING_FRAMES));
    const uint32_t dropped = probe.dropped_frames();
    QCOMPARE(dropped + probe.frames_pending(), size_t(FRAMES));
    QCOMPARE(probe.oldest_pending(), dropped + 1);

    // Every hundredth discard is logged, at most 20 a second.
    const QStringList warnings = log.lines(QtWarningMsg);
    QCOMPARE(warnings.size(), 20);
    QCOMPARE(warnings.value(0), QString("帧 100 已丢弃：未完成帧数量超过上限 512"));

    ChunkFields good;
    good.frame_id = 5;
    send(make_frame(good, encode_image(solid_image(32, 32, Qt::yellow), "JPEG"), 100));
    QTRY_COMPARE(decoded_.size(), size_t(1));
    QVERIFY(probe.pending_bytes() <= MAX_PENDING_FRAME_BYTES);
}

void GroundReceiverTest::sweep_boundary()
{
    ChunkFields f;
    f.frame_id = 51;
    f.total_chunks = 3;
    send(make_chunk(f, "abc"));
    sync();
    GroundReceiverProbe probe{*rx_};
    LogCapture log;

    now_ += 5000;
    probe.sweep();
    QCOMPARE(probe.frames_pending(), size_t(1));
    QCOMPARE(log.starting_with(QtDebugMsg, "帧 51"), QStringList{});

    now_ += 1;
    probe.sweep();
    QCOMPARE(probe.frames_pending(), size_t(0));
    QCOMPARE(probe.dropped_frames(), 1u);
    QCOMPARE(log.lines(QtDebugMsg), (QStringList{"帧 51 超时，已接收分片: 1 / 3", "清理了 1 个超时帧"}));
}

void GroundReceiverTest::sweep_several_frames_in_id_order()
{
    ChunkFields f;
    f.total_chunks = 4;
    for (uint32_t id : {90u, 60u, 75u}) {
        f.frame_id = id;
        send(make_chunk(f, "abc"));
    }
    sync();
    now_ -= 1; // a clock set back: every unsigned age wraps and is over the limit
    LogCapture log;
    GroundReceiverProbe{*rx_}.sweep();
    QCOMPARE(log.lines(QtDebugMsg),
             (QStringList{"帧 60 超时，已接收分片: 1 / 4", "帧 75 超时，已接收分片: 1 / 4",
                          "帧 90 超时，已接收分片: 1 / 4", "清理了 3 个超时帧"}));
}

void GroundReceiverTest::statistics_window_data()
{
    QTest::addColumn<QList<int>>("datagram_sizes");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("kbs");

    QTest::newRow("1023 bytes") << QList<int>{1023} << 0 << 0;
    QTest::newRow("2048 bytes") << QList<int>{1024, 1024} << 0 << 2;
    QTest::newRow("nothing") << QList<int>{} << 0 << 0;
    QTest::newRow("30 frames") << QList<int>{} << 30 << -1;
}

void GroundReceiverTest::statistics_window()
{
    QFETCH(QList<int>, datagram_sizes);
    QFETCH(int, frames);
    QFETCH(int, kbs);

    GroundReceiverProbe probe{*rx_};
    QSignalSpy stats(rx_.get(), &GroundReceiver::statsUpdated);
    ChunkFields f;
    f.total_chunks = 2;
    std::vector<QByteArray> datagrams;
    for (int size : datagram_sizes) {
        ++f.frame_id;
        datagrams.push_back(make_chunk(f, QByteArray(size - 50, 'k')));
    }
    const QByteArray jpeg = encode_image(solid_image(8, 8, Qt::gray), "JPEG");
    for (int i = 0; i < frames; ++i) {
        ChunkFields one;
        one.frame_id = uint32_t(1000 + i);
        datagrams.push_back(make_chunk(one, jpeg));
    }
    send(datagrams);
    QTRY_COMPARE(probe.total_packets(), uint32_t(datagrams.size()));

    now_ += 1000;
    probe.sweep();
    QCOMPARE(stats.size(), 1);
    QCOMPARE(stats[0][0].toInt(), frames);
    if (kbs >= 0)
        QCOMPARE(stats[0][1].toInt(), kbs);
    now_ += 1000;
    probe.sweep();
    QCOMPARE(stats.size(), 2);
    QCOMPARE(stats[1], (QVariantList{0, 0}));
}

void GroundReceiverTest::statistics_tick_spacing_data()
{
    QTest::addColumn<int>("gap_ms");
    QTest::addColumn<bool>("reported");

    // Ticks near a second apart, early or late, each report what came since the last
    // report; the count is never scaled, so a late tick carries its longer window.
    QTest::newRow("950 ms, a coarse timer's early tick") << 950 << true;
    QTest::newRow("999 ms") << 999 << true;
    QTest::newRow("1000 ms") << 1000 << true;
    QTest::newRow("1001 ms") << 1001 << true;
    QTest::newRow("1900 ms, a stalled machine") << 1900 << true;
    // Bunched right behind a late tick: not shown as a rate, left to the next report.
    QTest::newRow("400 ms") << 400 << false;
}

void GroundReceiverTest::statistics_tick_spacing()
{
    QFETCH(int, gap_ms);
    QFETCH(bool, reported);

    GroundReceiverProbe probe{*rx_};
    QSignalSpy stats(rx_.get(), &GroundReceiver::statsUpdated);
    const QByteArray jpeg = encode_image(solid_image(8, 8, Qt::gray), "JPEG");
    uint32_t next_id = 1;
    // Sends a second's worth of one-chunk frames; returns the bytes sent.
    const auto stream_second = [&] {
        std::vector<QByteArray> datagrams;
        for (int i = 0; i < 30; ++i) {
            ChunkFields f;
            f.frame_id = next_id++;
            datagrams.push_back(make_chunk(f, jpeg));
        }
        send(datagrams);
        return int(datagrams.size()) * int(datagrams[0].size());
    };
    const auto report = [](int frames, int bytes) { return QVariantList{frames, bytes >> 10}; };

    const int bytes = stream_second();
    QTRY_COMPARE(decoded_.size(), size_t(30));
    now_ += uint64_t(gap_ms);
    probe.sweep();
    if (reported) {
        QCOMPARE(stats.size(), 1);
        QCOMPARE(stats[0], report(30, bytes));
        now_ += 1000;
        probe.sweep();
        QCOMPARE(stats.size(), 2);
        QCOMPARE(stats[1], (QVariantList{0, 0}));
        return;
    }
    QCOMPARE(stats.size(), 0);
    const int more_bytes = stream_second();
    QTRY_COMPARE(decoded_.size(), size_t(60));
    now_ += 1000;
    probe.sweep();
    QCOMPARE(stats.size(), 1);
    QCOMPARE(stats[0], report(60, bytes + more_bytes));
}

void GroundReceiverTest::decode_jpeg_cases()
{
    GroundReceiverProbe probe{*rx_};
    LogCapture log;
    QVERIFY(probe.decode_jpeg({}).isNull());
    QCOMPARE(log.lines(QtWarningMsg), QStringList{"JPEG解码：数据为空"});

    log.clear();
    QVERIFY(probe.decode_jpeg({1, 2, 3, 4, 5}).isNull());
    QVERIFY(probe.decode_jpeg(std::vector<uint8_t>(20, 0x11)).isNull());
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{R"(JPEG解码失败，数据大小: 5 前8字节: "0102030405")",
                                                   R"(JPEG解码失败，数据大小: 20 前8字节: "1111111111111111")"}));

    log.clear();
    const QImage png = probe.decode_jpeg(to_vector(encode_image(solid_image(7, 5, Qt::red), "PNG")));
    QCOMPARE(png.size(), QSize(7, 5));
    QCOMPARE(log.lines(QtWarningMsg), QStringList{});
}

void GroundReceiverTest::decode_yuyv_cases()
{
    GroundReceiverProbe probe{*rx_};
    LogCapture log;
    QVERIFY(probe.decode_yuyv(std::vector<uint8_t>(8), 0, 1).isNull());
    QVERIFY(probe.decode_yuyv(std::vector<uint8_t>(8), 4, -1).isNull());
    QVERIFY(probe.decode_yuyv({}, 640, 480).isNull());
    QVERIFY(probe.decode_yuyv(std::vector<uint8_t>(614401), 640, 480).isNull());
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{"YUYV解码：参数无效，数据大小: 8 分辨率: 0 x 1",
                                                   "YUYV解码：参数无效，数据大小: 8 分辨率: 4 x -1",
                                                   "YUYV解码：参数无效，数据大小: 0 分辨率: 640 x 480",
                                                   "YUYV数据大小不匹配：期望 614400 实际 614401"}));

    const QImage red = probe.decode_yuyv({76, 85, 76, 255}, 2, 1);
    QCOMPARE(red.size(), QSize(2, 1));
    for (int x = 0; x < 2; ++x) {
        const QColor c = red.pixelColor(x, 0);
        QVERIFY2(c.red() > 240 && c.green() < 20 && c.blue() < 20, qPrintable(c.name()));
    }

    // Pixels are converted in pairs: an odd width must not write past the image's rows
    // (the sanitizer build catches that).
    const QImage odd = probe.decode_yuyv(std::vector<uint8_t>(20, 128), 5, 2);
    QVERIFY(odd.isNull() || odd.size() == QSize(5, 2));

    QImage kept;
    {
        std::vector<uint8_t> grey{128, 128, 128, 128, 200, 128, 200, 128};
        kept = probe.decode_yuyv(grey, 4, 1);
        std::fill(grey.begin(), grey.end(), 0);
    }
    QCOMPARE(kept.size(), QSize(4, 1));
    QCOMPARE(kept.format(), QImage::Format_RGB888);
    QVERIFY(kept.pixelColor(0, 0).red() > 100);
    QVERIFY(kept.pixelColor(3, 0).red() > 180);
}

void GroundReceiverTest::start_prints_and_bind_failure_reports()
{
    const quint16 port = free_udp_port();
    GroundReceiver first(nullptr, port);
    std::ostringstream out;
    auto *old = std::cout.rdbuf(out.rdbuf());
    first.start();
    std::cout.rdbuf(old);
    QCOMPARE(QString::fromStdString(out.str()), QString("✓ UDP 接收器已启动，监听端口: %1\n").arg(port));

    GroundReceiver second(nullptr, port);
    QSignalSpy errors(&second, &GroundReceiver::error);
    QSignalSpy stats(&second, &GroundReceiver::statsUpdated);
    second.start();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toString(), QString("无法绑定 UDP 端口 %1: The bound address is already in use").arg(port));
    QVERIFY(!second.is_running());
    // The timer keeps reporting after a failed bind.
    QVERIFY(stats.wait(2500));
    QCOMPARE(stats[0], (QVariantList{0, 0}));

    first.stop();
    QVERIFY(!first.is_running());
}

QTEST_GUILESS_MAIN(GroundReceiverTest)
#include "tst_groundreceiver.moc"
