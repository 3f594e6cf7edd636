// A hostile or faulty link: a second sender on the same port, floods of every shape, and
// crafted frames. The station must keep the frames of each sender apart, stay within its
// memory and log bounds, and refuse frames that would hold the decoder.

#include "FrameTable.h"
#include "GroundReceiver.h"
#include "JpegScans.h"
#include "craftedjpeg.h"
#include "testsupport.h"

#include <QtTest>
#include <algorithm>
#include <iostream>
#include <malloc.h>
#include <random>
#include <sstream>

using namespace testsupport;

namespace {

struct Decoded {
    QImage image;
    double lat;
};

QColor colour_of(uint32_t frame_id)
{
    return QColor::fromHsv(int(frame_id * 37 % 360), 255, 255);
}

bool close_to(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 16 && std::abs(a.green() - b.green()) < 16
           && std::abs(a.blue() - b.blue()) < 16;
}

PacketHeader header_of(uint32_t frame_id, uint16_t total_chunks, uint16_t chunk_index, uint16_t data_len)
{
    PacketHeader h{};
    h.magic = VARELON_MAGIC;
    h.frame_id = frame_id;
    h.total_chunks = total_chunks;
    h.chunk_index = chunk_index;
    h.data_len = data_len;
    return h;
}

constexpr SenderId PLATFORM = make_sender_id(0x0a000001, 5000);
constexpr SenderId INTRUDER = make_sender_id(0x0a000002, 6000);

// Heap bytes in use, as the allocator counts them; not meaningful under AddressSanitizer,
// which brings an allocator of its own.
#if defined(__SANITIZE_ADDRESS__)
#define VARELON_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARELON_OWN_ALLOCATOR 1
#endif
#endif
size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

enum class Junk { OneChunkPerId, MaxTotalChunks, LastChunkOnly, WholeFrameShuffled };

} // namespace

Q_DECLARE_METATYPE(Junk)

class HostileLinkTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void second_sender_never_mixes_data();
    void second_sender_never_mixes();
    void second_platform_shown_once_first_is_silent();

    void flood_stays_within_caps_data();
    void flood_stays_within_caps();
    void charge_covers_the_heap_data();
    void charge_covers_the_heap();
    void flooding_sender_pays_with_its_own_frames();
    void discards_logged_every_hundredth_data();
    void discards_logged_every_hundredth();
    void sweep_lines_bounded();

    void malformed_flood_warnings_bounded_data();
    void malformed_flood_warnings_bounded();

    void scan_limit_data();
    void scan_limit();

private:
    void sync();

    std::unique_ptr<GroundReceiver> rx_;
    std::unique_ptr<QUdpSocket> platform_;
    std::unique_ptr<QUdpSocket> intruder_;
    std::vector<Decoded> decoded_;
    quint16 port_ = 0;
    uint64_t now_ = 1'000'000;
    uint32_t sync_id_ = 4'000'000'000u;
};

void HostileLinkTest::init()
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
            [this](const QImage &img, double lat, double, double) { decoded_.push_back({img, lat}); });
    platform_ = std::make_unique<QUdpSocket>();
    intruder_ = std::make_unique<QUdpSocket>();
    QVERIFY(platform_->bind(QHostAddress::LocalHost, 0));
    QVERIFY(intruder_->bind(QHostAddress::LocalHost, 0));
}

void HostileLinkTest::cleanup()
{
    rx_.reset();
    platform_.reset();
    intruder_.reset();
}

// A one-chunk frame from the platform, sent last: once it is shown, everything sent
// before it has been through the intake.
void HostileLinkTest::sync()
{
    ChunkFields f;
    f.frame_id = ++sync_id_;
    f.lat = -1;
    send_all(*platform_, {make_chunk(f, encode_image(solid_image(8, 8, Qt::white), "JPEG"))}, port_);
    const auto is_sync = [](const Decoded &frame) { return frame.lat == -1; };
    QTRY_VERIFY(std::any_of(decoded_.begin(), decoded_.end(), is_sync));
    decoded_.erase(std::remove_if(decoded_.begin(), decoded_.end(), is_sync), decoded_.end());
}

void HostileLinkTest::second_sender_never_mixes_data()
{
    QTest::addColumn<Junk>("junk");
    QTest::newRow("one chunk per id") << Junk::OneChunkPerId;
    QTest::newRow("total_chunks 65535") << Junk::MaxTotalChunks;
    QTest::newRow("last chunk only") << Junk::LastChunkOnly;
    QTest::newRow("whole frames, random order") << Junk::WholeFrameShuffled;
}

// The intruder sends its chunks under the platform's frame ids, each datagram of it just
// ahead of one of the platform's: every frame of the platform still arrives whole, with
// its own pixels and its own position.
void HostileLinkTest::second_sender_never_mixes()
{
    QFETCH(Junk, junk);
    constexpr uint32_t FRAMES = 20;
    constexpr int CHUNK = 120;
    std::mt19937 rng(11);
    for (uint32_t id = 1; id <= FRAMES; ++id) {
        ChunkFields f;
        f.frame_id = id;
        f.lat = id;
        const std::vector<QByteArray> valid =
            make_frame(f, encode_image(solid_image(64, 48, colour_of(id)), "JPEG", 95), CHUNK);
        const auto total = uint16_t(valid.size());
        ChunkFields j;
        j.frame_id = id;
        j.lat = 99;
        j.total_chunks = total;
        const QByteArray filler(CHUNK, 'J');
        std::vector<QByteArray> bad;
        switch (junk) {
        case Junk::OneChunkPerId:
            bad.push_back(make_chunk(j, filler));
            break;
        case Junk::MaxTotalChunks:
            j.total_chunks = 65535;
            bad.push_back(make_chunk(j, filler));
            break;
        case Junk::LastChunkOnly:
            j.chunk_index = uint16_t(total - 1);
            bad.push_back(make_chunk(j, filler));
            break;
        case Junk::WholeFrameShuffled:
            bad = make_frame(j, filler.repeated(total), CHUNK);
            std::shuffle(bad.begin(), bad.end(), rng);
            break;
        }
        for (size_t i = 0; i < valid.size(); ++i) {
            if (i < bad.size())
                intruder_->writeDatagram(bad[i], QHostAddress::LocalHost, port_);
            platform_->writeDatagram(valid[i], QHostAddress::LocalHost, port_);
        }
        QCoreApplication::processEvents();
    }
    sync();

    QCOMPARE(decoded_.size(), size_t(FRAMES));
    for (uint32_t id = 1; id <= FRAMES; ++id) {
        const Decoded &frame = decoded_[id - 1];
        QCOMPARE(frame.lat, double(id));
        QVERIFY2(close_to(frame.image.pixelColor(32, 24), colour_of(id)), qPrintable(QString::number(id)));
    }
}

// Two sound platforms at once: the window keeps showing the first while it streams, and
// the second takes over only once the first has been silent for two seconds.
void HostileLinkTest::second_platform_shown_once_first_is_silent()
{
    const auto frame = [](uint32_t id, double lat) {
        ChunkFields f;
        f.frame_id = id;
        f.lat = lat;
        return make_frame(f, encode_image(solid_image(16, 16, Qt::green), "JPEG"), 200);
    };
    const QString first = QStringLiteral("127.0.0.1:%1").arg(platform_->localPort());
    const QString second = QStringLiteral("127.0.0.1:%1").arg(intruder_->localPort());
    LogCapture log;
    send_all(*platform_, frame(1, 1), port_);
    QTRY_COMPARE(decoded_.size(), size_t(1));
    send_all(*intruder_, frame(1, 2), port_);
    send_all(*platform_, frame(2, 1), port_);
    QTRY_COMPARE(decoded_.size(), size_t(2));
    QCOMPARE(decoded_[1].lat, 1.0);
    QCOMPARE(log.starting_with(QtDebugMsg, "帧 1 来自另一发送端"),
             QStringList{QStringLiteral("帧 1 来自另一发送端 \"%1\" 当前视频源 \"%2\" 已忽略").arg(second, first)});

    now_ += 2001;
    send_all(*intruder_, frame(7, 2), port_);
    QTRY_COMPARE(decoded_.size(), size_t(3));
    QCOMPARE(decoded_[2].lat, 2.0);
    QCOMPARE(log.lines(QtInfoMsg), QStringList{QStringLiteral("视频源切换: \"%1\" -> \"%2\"").arg(first, second)});
}

void HostileLinkTest::flood_stays_within_caps_data()
{
    QTest::addColumn<int>("data_len");
    QTest::addColumn<bool>("new_frame_each");
    QTest::addColumn<bool>("mixed");
    QTest::newRow("full-size chunks, a new frame each") << int(MAX_PAYLOAD_SIZE) << true << false;
    QTest::newRow("50-byte datagrams, a new frame each") << 0 << true << false;
    QTest::newRow("mixed sizes, a new frame each") << int(MAX_PAYLOAD_SIZE) << true << true;
    QTest::newRow("full-size chunks of one endless frame") << int(MAX_PAYLOAD_SIZE) << false << false;
    QTest::newRow("empty chunks of one endless frame") << 0 << false << false;
}

// Frames that never complete, 200,000 datagrams of them: the table holds no more than
// its caps allow, discards the oldest first and counts every frame it discards.
void HostileLinkTest::flood_stays_within_caps()
{
    QFETCH(int, data_len);
    QFETCH(bool, new_frame_each);
    QFETCH(bool, mixed);
    size_t completed = 0;
    FrameTable table([&completed](FrameBuffer &) { ++completed; });
    const std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE, 'h');
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    constexpr uint32_t DATAGRAMS = 200'000;
    uint64_t discarded = 0;
    for (uint32_t i = 1; i <= DATAGRAMS; ++i) {
        const uint16_t len = mixed && i % 2 ? 0 : uint16_t(data_len);
        const PacketHeader h = new_frame_each ? header_of(i, 65535, 1, len) : header_of(1, 65535, uint16_t(1 + i % 65534), len);
        discarded += table.add(PLATFORM, h, payload.data(), 1000);
        QVERIFY(table.pending_bytes() <= MAX_PENDING_FRAME_BYTES);
        QVERIFY(table.pending_frames() <= MAX_PENDING_FRAMES);
    }
    qInstallMessageHandler(previous);
    QCOMPARE(completed, size_t(0));
    if (new_frame_each) {
        QCOMPARE(discarded + table.pending_frames(), uint64_t(DATAGRAMS));
        QCOMPARE(table.oldest()->frame_id, uint32_t(discarded + 1));
    } else {
        QCOMPARE(table.pending_frames(), size_t(1));
    }
}

void HostileLinkTest::charge_covers_the_heap_data()
{
    QTest::addColumn<int>("data_len");
    QTest::addColumn<bool>("new_frame_each");
    QTest::addColumn<bool>("new_sender_each");
    QTest::newRow("empty frames") << 0 << true << false;
    QTest::newRow("empty frames, a new port each") << 0 << true << true;
    QTest::newRow("8-byte frames") << 8 << true << false;
    QTest::newRow("full-size chunks") << int(MAX_PAYLOAD_SIZE) << false << false;
    QTest::newRow("empty chunks") << 0 << false << false;
    QTest::newRow("100-byte chunks") << 100 << false << false;
}

// What the cap charges for pending frames and chunks is at least what they take from
// the heap, and not far above it.
void HostileLinkTest::charge_covers_the_heap()
{
#ifdef VARELON_OWN_ALLOCATOR
    QSKIP("the sanitizer's allocator keeps its own books");
#endif
    QFETCH(int, data_len);
    QFETCH(bool, new_frame_each);
    QFETCH(bool, new_sender_each);
    const std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE, 'h');
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const size_t heap_before = heap_in_use();
    {
        FrameTable table([](FrameBuffer &) {});
        const uint32_t count = new_frame_each ? MAX_PENDING_FRAMES : 20'000;
        for (uint32_t i = 0; i < count; ++i) {
            const PacketHeader h = new_frame_each ? header_of(i, 2, 1, uint16_t(data_len))
                                                  : header_of(1, 65535, uint16_t(i), uint16_t(data_len));
            table.add(new_sender_each ? make_sender_id(0x0a000001, uint16_t(i)) : PLATFORM, h, payload.data(), 1000);
        }
        QCOMPARE(table.pending_frames(), size_t(new_frame_each ? count : 1));
        const size_t heap = heap_in_use() - heap_before;
        qInstallMessageHandler(previous);
        qInfo() << "heap" << heap << "charged" << table.pending_bytes();
        QVERIFY(table.pending_bytes() >= heap);
        QVERIFY(table.pending_bytes() <= heap * 3 / 2);
    }
}

// A sender that floods the table pays with its own frames: a frame of the platform
// beside it, opened before the flood, still completes.
void HostileLinkTest::flooding_sender_pays_with_its_own_frames()
{
    std::vector<uint32_t> completed;
    FrameTable table([&completed](FrameBuffer &frame) { completed.push_back(frame.frame_id); });
    const std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE, 'h');
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    table.add(PLATFORM, header_of(7, 3, 0, 1000), payload.data(), 1000);
    for (uint32_t i = 1; i <= 100'000; ++i)
        table.add(INTRUDER, header_of(i, 65535, 1, uint16_t(i % 2 ? MAX_PAYLOAD_SIZE : 0)), payload.data(), 1000);
    table.add(PLATFORM, header_of(7, 3, 1, 1000), payload.data(), 1000);
    table.add(PLATFORM, header_of(7, 3, 2, 1000), payload.data(), 1000);
    qInstallMessageHandler(previous);
    QCOMPARE(completed, std::vector<uint32_t>{7});
}

void HostileLinkTest::discards_logged_every_hundredth_data()
{
    QTest::addColumn<size_t>("max_bytes");
    QTest::addColumn<size_t>("max_frames");
    QTest::addColumn<QString>("first_line");
    QTest::newRow("memory") << size_t(1 << 20) << size_t(100'000) << "帧 100 已丢弃：未完成帧占用内存超过上限 1048576 字节";
    QTest::newRow("frame count") << size_t(1 << 30) << size_t(64) << "帧 100 已丢弃：未完成帧数量超过上限 64";
}

void HostileLinkTest::discards_logged_every_hundredth()
{
    QFETCH(size_t, max_bytes);
    QFETCH(size_t, max_frames);
    QFETCH(QString, first_line);
    FrameTable table([](FrameBuffer &) {}, max_bytes, max_frames);
    const std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE, 'h');
    LogCapture log;
    uint32_t discarded = 0;
    uint32_t id = 0;
    while (discarded < 5000)
        discarded += table.add(PLATFORM, header_of(++id, 2, 1, MAX_PAYLOAD_SIZE), payload.data(), 1000);
    QCOMPARE(log.lines(QtWarningMsg).size(), 20);
    QCOMPARE(log.lines(QtWarningMsg).value(0), first_line);
    table.sweep(1000);
    QCOMPARE(log.lines(QtWarningMsg).value(20), QString("已省略 30 条日志: 未完成帧已丢弃"));
}

// However many frames time out at once, the sweep writes a bounded number of lines.
void HostileLinkTest::sweep_lines_bounded()
{
    FrameTable table([](FrameBuffer &) {});
    const uint8_t byte = 0;
    for (uint32_t id = 1; id <= 100; ++id)
        table.add(PLATFORM, header_of(id, 2, 1, 1), &byte, 1000);
    LogCapture log;
    QCOMPARE(table.sweep(6001), 100u);
    QStringList expected;
    for (uint32_t id = 1; id <= 20; ++id)
        expected << QStringLiteral("帧 %1 超时，已接收分片: 1 / 2").arg(id);
    expected << "已省略 80 条日志: 帧超时" << "清理了 100 个超时帧";
    QCOMPARE(log.lines(QtDebugMsg), expected);
}

void HostileLinkTest::malformed_flood_warnings_bounded_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("every");
    ChunkFields f;
    f.chunk_index = 1;
    QTest::newRow("bad index") << make_chunk(f, "ab") << "分片索引无效" << 1;
    f.chunk_index = 0;
    QTest::newRow("bad length") << make_chunk(f, "ab") + "c" << "包大小不匹配" << 1;
    QTest::newRow("short") << QByteArray(10, 'x') << "收到过小的数据包" << 100;
    QTest::newRow("bad magic") << QByteArray(60, 'x') << "收到无效魔数的数据包" << 100;
}

// A flood of malformed datagrams: every one that would be logged is either written or
// counted in a line saying how many were left out, and at most 20 a second are written.
void HostileLinkTest::malformed_flood_warnings_bounded()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, kind);
    QFETCH(int, every);
    const int loggable = 2000;
    LogCapture log;
    // In blocks that the receiver drains before the next comes: none may be lost.
    for (int sent = 0; sent < loggable * every; sent += 500) {
        send_all(*intruder_, std::vector<QByteArray>(500, datagram), port_);
        sync();
    }
    const QString summary_prefix = QStringLiteral("已省略 ");
    const QString summary_suffix = QStringLiteral(" 条日志: ") + kind;
    qsizetype written = 0;
    int suppressed = 0;
    const auto tally = [&] {
        suppressed = 0;
        for (const QString &line : log.starting_with(QtWarningMsg, summary_prefix)) {
            if (line.endsWith(summary_suffix))
                suppressed += line.mid(summary_prefix.size(), line.size() - summary_prefix.size() - summary_suffix.size()).toInt();
        }
        written = log.lines(QtWarningMsg).size() - log.starting_with(QtWarningMsg, summary_prefix).size();
        return int(written) + suppressed;
    };
    // The count of the last second comes with the receiver's next one-second tick.
    QTRY_COMPARE_WITH_TIMEOUT(tally(), loggable, 3000);
    QVERIFY(suppressed > 0);
    QVERIFY(written < loggable / 4);
}

void HostileLinkTest::scan_limit_data()
{
    QTest::addColumn<int>("scans");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<bool>("decoded");
    QTest::newRow("10 scans") << 10 << false << true;
    QTest::newRow("at the limit") << int(MAX_JPEG_SCANS) << false << true;
    QTest::newRow("at the limit, with a libjpeg warning") << int(MAX_JPEG_SCANS) << true << true;
    QTest::newRow("one over") << int(MAX_JPEG_SCANS) + 1 << false << false;
    QTest::newRow("one over, with a libjpeg warning") << int(MAX_JPEG_SCANS) + 1 << true << false;
    QTest::newRow("20,010 scans") << 20010 << false << false;
}

// A frame with more scans than any camera writes is refused undecoded, with one warning
// of its own and the frame's usual failure line; up to the limit it decodes as always.
void HostileLinkTest::scan_limit()
{
    QFETCH(int, scans);
    QFETCH(bool, warning);
    QFETCH(bool, decoded);
    const QImage picture = solid_image(64, 48, Qt::magenta);
    const QByteArray jpeg = craftedjpeg::progressive_jpeg(picture, scans, warning);
    ChunkFields f;
    f.frame_id = 9;
    LogCapture log;
    send_all(*platform_, make_frame(f, jpeg, 1400), port_);
    sync();
    const QString refusal = QStringLiteral("JPEG解码：扫描段过多，拒绝解码，上限: %1 数据大小: %2")
                                .arg(MAX_JPEG_SCANS)
                                .arg(jpeg.size());
    if (decoded) {
        QCOMPARE(decoded_.size(), size_t(1));
        QVERIFY(close_to(decoded_[0].image.pixelColor(32, 24), Qt::magenta));
        QCOMPARE(log.count(QtWarningMsg, refusal), 0);
    } else {
        QCOMPARE(decoded_.size(), size_t(0));
        QCOMPARE(log.count(QtWarningMsg, refusal), 1);
        QCOMPARE(log.starting_with(QtWarningMsg, "帧 9 所有解码方式都失败").size(), 1);
        QCOMPARE(log.lines(QtWarningMsg).size(), 2);
    }
}

QTEST_GUILESS_MAIN(HostileLinkTest)
#include "tst_hostilelink.moc"
