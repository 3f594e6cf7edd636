// A hostile or faulty link: a second sender on the same port, floods of every shape, and
// crafted frames. The station must keep the frames of each sender apart, stay within its
// memory and log bounds, and refuse frames that would hold the decoder.

#include "GroundReceiver.h"
#include "JpegScans.h"
#include "craftedjpeg.h"
#include "receiversupport.h"
#include "testsupport.h"

#include <QtTest>
#include <algorithm>
#include <random>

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
    rx_ = started_receiver(port_, now_);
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
