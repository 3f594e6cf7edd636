// The frame table: chunks filed by sender and frame id, completion, the caps on what
// incomplete frames hold (charged at what the heap really gives them), the discards
// under pressure and the timeout sweep.

#include "FrameTable.h"
#include "testsupport.h"

#include <QtTest>
#include <limits>
#include <malloc.h>

using namespace testsupport;

namespace {

PacketHeader header_of(uint32_t frame_id, uint16_t total_chunks, uint16_t chunk_index, uint16_t data_len)
{
    return chunk_header(ChunkFields{frame_id, total_chunks, chunk_index}, data_len);
}

constexpr uint32_t UNLIMITED = std::numeric_limits<uint32_t>::max();
constexpr SenderId PLATFORM = make_sender_id(0x0a000001, 5000);
constexpr SenderId INTRUDER = make_sender_id(0x0a000002, 6000);

// Heap bytes in use, as the allocator counts them, blocks it mapped on their own included
// (a frame's buffer may be one); not meaningful under AddressSanitizer, which brings an
// allocator of its own.
#if defined(__SANITIZE_ADDRESS__)
#define VARELON_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARELON_OWN_ALLOCATOR 1
#endif
#endif
size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace

class FrameTableTest : public QObject {
    Q_OBJECT

private slots:
    void senders_kept_apart();
    void buffers_of_completed_frames_reused_clean();
    void disagreeing_total_chunks_never_complete();
    void oldest_frames_discarded_first();
    void flood_stays_within_caps_data();
    void flood_stays_within_caps();
    void charge_covers_the_heap_data();
    void charge_covers_the_heap();
    void flooding_sender_pays_with_its_own_frames();
    void discards_logged_every_hundredth_data();
    void discards_logged_every_hundredth();
    void new_frames_per_sender_bounded();
    void sweep_boundary();
    void sweep_several_frames_in_id_order();
    void sweep_lines_bounded();
    void chunk_lines_bounded();
};

// A sender that opens frames and never completes them, 200,000 of them: the table holds
// no more than its frame count, the oldest go first, and each goes counted.
void FrameTableTest::oldest_frames_discarded_first()
{
    FrameTable table([](FrameBuffer &) {}, MAX_PENDING_FRAME_BYTES, MAX_PENDING_FRAMES, UNLIMITED);
    const std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE, 'h');
    LogCapture log;
    constexpr uint32_t FRAMES = 200'000; // some 284 MB of payload
    uint32_t discarded = 0;
    for (uint32_t id = 1; id <= FRAMES; ++id)
        discarded += table.add(PLATFORM, header_of(id, 65535, 1, MAX_PAYLOAD_SIZE), payload.data(), 1000);
    QVERIFY(table.pending_bytes() <= MAX_PENDING_FRAME_BYTES);
    QCOMPARE(table.pending_frames(), size_t(MAX_PENDING_FRAMES));
    QCOMPARE(discarded + table.pending_frames(), size_t(FRAMES));
    QCOMPARE(table.oldest()->frame_id, discarded + 1);
    QCOMPARE(log.lines(QtWarningMsg).value(0), QString("帧 100 已丢弃：未完成帧数量超过上限 512"));
}

// A sender that opens frame after frame is set aside once it has opened its share for
// the second; the platform beside it opens its frames as always, and the next second the
// sender may open frames again.
void FrameTableTest::new_frames_per_sender_bounded()
{
    std::vector<uint32_t> completed;
    FrameTable table([&completed](FrameBuffer &frame) { completed.push_back(frame.frame_id); }, MAX_PENDING_FRAME_BYTES,
                     100'000);
    const uint8_t byte = 0;
    LogCapture log;
    for (uint32_t id = 1; id <= 1000; ++id)
        table.add(INTRUDER, header_of(id, 2, 1, 1), &byte, 1000);
    QCOMPARE(table.pending_frames(), size_t(MAX_NEW_FRAMES_PER_SENDER));
    QCOMPARE(log.lines(QtWarningMsg).value(0),
             QStringLiteral("帧 601 已忽略：发送端 \"10.0.0.2:6000\" 每秒新开帧数超过上限 600"));
    QCOMPARE(log.lines(QtWarningMsg).size(), 20);
    table.add(INTRUDER, header_of(5, 2, 0, 1), &byte, 1999); // a chunk of a frame it has open
    table.add(PLATFORM, header_of(7, 1, 0, 1), &byte, 1999);
    QCOMPARE(completed, (std::vector<uint32_t>{5, 7}));
    table.add(INTRUDER, header_of(2000, 2, 1, 1), &byte, 2000);
    QCOMPARE(table.pending_frames(), size_t(MAX_NEW_FRAMES_PER_SENDER));
}

void FrameTableTest::sweep_boundary()
{
    FrameTable table([](FrameBuffer &) {});
    const uint8_t abc[] = {'a', 'b', 'c'};
    table.add(PLATFORM, header_of(51, 3, 0, 3), abc, 1000);
    LogCapture log;
    QCOMPARE(table.sweep(6000), 0u);
    QCOMPARE(table.pending_frames(), size_t(1));
    QCOMPARE(log.lines(QtDebugMsg), QStringList{});

    QCOMPARE(table.sweep(6001), 1u);
    QCOMPARE(table.pending_frames(), size_t(0));
    QCOMPARE(log.lines(QtDebugMsg), (QStringList{"帧 51 超时，已接收分片: 1 / 3", "清理了 1 个超时帧"}));
}

void FrameTableTest::sweep_several_frames_in_id_order()
{
    FrameTable table([](FrameBuffer &) {});
    const uint8_t abc[] = {'a', 'b', 'c'};
    for (uint32_t id : {90u, 60u, 75u})
        table.add(PLATFORM, header_of(id, 4, 0, 3), abc, 1000);
    LogCapture log;
    QCOMPARE(table.sweep(999), 3u); // a clock set back: every unsigned age wraps and is over the limit
    QCOMPARE(log.lines(QtDebugMsg),
             (QStringList{"帧 60 超时，已接收分片: 1 / 4", "帧 75 超时，已接收分片: 1 / 4",
                          "帧 90 超时，已接收分片: 1 / 4", "清理了 3 个超时帧"}));
}

// Chunks that disagree on total_chunks leave entries at or above the frame's own count:
// it never completes, says so on every chunk, and waits for the sweep.
void FrameTableTest::disagreeing_total_chunks_never_complete()
{
    size_t completed = 0;
    FrameTable table([&completed](FrameBuffer &) { ++completed; });
    const uint8_t two[] = {0xff, 0xd8};
    LogCapture log;
    table.add(PLATFORM, header_of(31, 2, 0, 2), two, 1000);
    table.add(PLATFORM, header_of(31, 3, 2, 2), two, 1000);
    table.add(PLATFORM, header_of(31, 2, 1, 2), two, 1000);
    table.add(PLATFORM, header_of(31, 2, 1, 2), two, 1000);
    const QString mismatch = "帧 31 is_complete()检查不一致: is_complete()= true chunks.size()= 3 total_chunks= 2 "
                             "has_first_chunk= true";
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{mismatch, R"(缺少的分片: "")", mismatch, R"(缺少的分片: "")"}));
    QCOMPARE(completed, size_t(0));
    QCOMPARE(table.pending_frames(), size_t(1));
    QCOMPARE(table.sweep(6001), 1u);
}

// Frames of different senders never mix, whatever their ids: each completes with its
// own chunks.
void FrameTableTest::senders_kept_apart()
{
    std::vector<std::pair<SenderId, std::vector<uint8_t>>> completed;
    FrameTable table([&completed](FrameBuffer &frame) { completed.emplace_back(frame.sender, frame.merge()); });
    const uint8_t mine[] = {1, 2};
    const uint8_t theirs[] = {9, 9};
    table.add(PLATFORM, header_of(5, 2, 0, 2), mine, 1000);
    table.add(INTRUDER, header_of(5, 3, 1, 2), theirs, 1000);
    table.add(INTRUDER, header_of(5, 3, 2, 2), theirs, 1000);
    QCOMPARE(completed.size(), size_t(0));
    table.add(PLATFORM, header_of(5, 2, 1, 2), mine, 1000);
    QCOMPARE(completed.size(), size_t(1));
    QCOMPARE(completed[0].first, PLATFORM);
    QCOMPARE(completed[0].second, (std::vector<uint8_t>{1, 2, 1, 2}));
    QCOMPARE(table.pending_frames(), size_t(1));
}

// A completed frame's buffer goes on to the next frames; each completes with its own
// bytes alone, however large the frame before it and in whatever order its chunks come.
void FrameTableTest::buffers_of_completed_frames_reused_clean()
{
    std::vector<std::vector<uint8_t>> completed;
    FrameTable table([&completed](FrameBuffer &frame) { completed.push_back(frame.merge()); });
    const uint8_t big[] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t small[] = {2, 3, 4, 5};
    for (uint16_t index = 0; index < 3; ++index)
        table.add(PLATFORM, header_of(1, 3, index, 8), big, 1000);
    table.add(PLATFORM, header_of(2, 2, 1, 3), small, 1000);
    table.add(PLATFORM, header_of(2, 2, 0, 3), small + 1, 1000);
    table.add(PLATFORM, header_of(3, 1, 0, 1), small, 1000);
    QCOMPARE(completed.size(), size_t(3));
    QCOMPARE(completed[0], std::vector<uint8_t>(24, 1));
    QCOMPARE(completed[1], (std::vector<uint8_t>{3, 4, 5, 2, 3, 4}));
    QCOMPARE(completed[2], (std::vector<uint8_t>{2}));
}

void FrameTableTest::flood_stays_within_caps_data()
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
void FrameTableTest::flood_stays_within_caps()
{
    QFETCH(int, data_len);
    QFETCH(bool, new_frame_each);
    QFETCH(bool, mixed);
    size_t completed = 0;
    FrameTable table([&completed](FrameBuffer &) { ++completed; }, MAX_PENDING_FRAME_BYTES, MAX_PENDING_FRAMES,
                     UNLIMITED);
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

void FrameTableTest::charge_covers_the_heap_data()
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
void FrameTableTest::charge_covers_the_heap()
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
void FrameTableTest::flooding_sender_pays_with_its_own_frames()
{
    std::vector<uint32_t> completed;
    FrameTable table([&completed](FrameBuffer &frame) { completed.push_back(frame.frame_id); }, MAX_PENDING_FRAME_BYTES,
                     MAX_PENDING_FRAMES, UNLIMITED);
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

void FrameTableTest::discards_logged_every_hundredth_data()
{
    QTest::addColumn<size_t>("max_bytes");
    QTest::addColumn<size_t>("max_frames");
    QTest::addColumn<QString>("first_line");
    QTest::newRow("memory") << size_t(1 << 20) << size_t(100'000) << "帧 100 已丢弃：未完成帧占用内存超过上限 1048576 字节";
    QTest::newRow("frame count") << size_t(1 << 30) << size_t(64) << "帧 100 已丢弃：未完成帧数量超过上限 64";
}

void FrameTableTest::discards_logged_every_hundredth()
{
    QFETCH(size_t, max_bytes);
    QFETCH(size_t, max_frames);
    QFETCH(QString, first_line);
    FrameTable table([](FrameBuffer &) {}, max_bytes, max_frames, UNLIMITED);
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
void FrameTableTest::sweep_lines_bounded()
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

// A sender that repeats one chunk, or opens a frame with every datagram, gets a bounded
// number of debug lines a second; the rest are counted at the sweep.
void FrameTableTest::chunk_lines_bounded()
{
    FrameTable table([](FrameBuffer &) {});
    const uint8_t two[] = {0xff, 0xd8};
    LogCapture log;
    for (uint32_t id = 1; id <= 300; ++id)
        table.add(PLATFORM, header_of(id, 2, 0, 2), two, 1000);
    for (int i = 0; i < 300; ++i)
        table.add(PLATFORM, header_of(1, 2, 0, 2), two, 1000);
    QCOMPARE(log.starting_with(QtDebugMsg, "帧 1 分片0前8字节:").size(), 1);
    QCOMPARE(log.lines(QtDebugMsg).filter("分片0前8字节:").size(), 100);
    QCOMPARE(log.lines(QtDebugMsg).filter("已存在，忽略重复包").size(), 20);
    table.sweep(1000);
    QCOMPARE(log.lines(QtDebugMsg).filter(QRegularExpression("^已省略")),
             (QStringList{"已省略 200 条日志: 分片0前8字节", "已省略 280 条日志: 已存在，忽略重复包"}));
}

QTEST_GUILESS_MAIN(FrameTableTest)
#include "tst_frametable.moc"
