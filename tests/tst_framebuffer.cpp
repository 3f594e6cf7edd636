/*
 * Tests FrameBuffer's chunk intake and merge, each case on a frame with id 42. Chunks go in
 * through add_chunk, filed by index against total_chunks, and completion is asked two ways,
 * is_complete and has_every_index, which must always agree. The merged bytes and the debug and
 * warning lines captured by LogCapture are then compared with expected values. The last test files
 * the same chunks two ways, through add_chunk and straight into the chunks map, and checks that
 * both give the same answers, bytes and log lines. It also checks that the heap charge add_chunk
 * records is the one predicted beforehand.
 */
#include "GroundReceiver.h"
#include "testsupport.h"

#include <QtTest>

using testsupport::LogCapture;

namespace {

// Chunks go through add_chunk in list order, so a repeated index follows add_chunk's duplicate
// rule rather than overwriting.
FrameBuffer buffer_with(uint16_t total, std::initializer_list<std::pair<uint16_t, std::vector<uint8_t>>> chunks)
{
    FrameBuffer buffer;
    buffer.frame_id = 42;
    buffer.total_chunks = total;
    for (const auto &chunk : chunks)
        buffer.add_chunk(chunk.first, chunk.second.data(), chunk.second.size());
    return buffer;
}

} // namespace

class FrameBufferTest : public QObject {
    Q_OBJECT

private slots:
    void merge_data();
    void merge();
    void add_chunk_keeps_first_copy();
    void incremental_completion_matches_full_scan();
    void in_place_matches_chunk_by_chunk_data();
    void in_place_matches_chunk_by_chunk();
};

// indices and sizes are parallel lists in arrival order. An empty QString in preview_line or
// warning means no such line is expected, because QList::value returns a default QString past the
// end.
void FrameBufferTest::merge_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("merged_size");
    QTest::addColumn<QString>("indices_line");
    QTest::addColumn<QString>("preview_line");
    QTest::addColumn<QString>("warning");

    // Sizes 4 + 0 + 2 give 6 merged bytes, and the preview shows the 4 bytes of chunk 0.
    QTest::newRow("three chunks, one empty") << 3 << QList<int>{0, 1, 2} << QList<int>{4, 0, 2} << true << 6
                                             << R"(帧 42 合并前，分片索引: "0 1 2 ")"
                                             << R"(帧 42 合并时，分片0前8字节: "ff d8 0a 03 ")" << QString();
    QTest::newRow("gap at 1") << 3 << QList<int>{0, 2} << QList<int>{4, 4} << false << 0
                              << R"(帧 42 合并前，分片索引: "0 2 ")"
                              << R"(帧 42 合并时，分片0前8字节: "ff d8 0a 03 ")" << "帧 42 合并时缺少分片 1";
    // Index 5 is not below total 2, so its 3 bytes stay out of the merge: 3 + 3 = 6.
    QTest::newRow("index above total ignored") << 2 << QList<int>{0, 1, 5} << QList<int>{3, 3, 3} << true << 6
                                               << R"(帧 42 合并前，分片索引: "0 1 5 ")"
                                               << R"(帧 42 合并时，分片0前8字节: "ff d8 0a ")" << QString();
    QTest::newRow("empty chunk 0, no preview") << 2 << QList<int>{0, 1} << QList<int>{0, 5} << true << 5
                                               << R"(帧 42 合并前，分片索引: "0 1 ")" << QString() << QString();
    QTest::newRow("preview stops at 8 bytes") << 1 << QList<int>{0} << QList<int>{20} << true << 20
                                              << R"(帧 42 合并前，分片索引: "0 ")"
                                              << R"(帧 42 合并时，分片0前8字节: "ff d8 0a 03 04 05 06 07 ")"
                                              << QString();
    // A frame announcing no chunks counts as incomplete and merges to nothing, yet still logs an
    // empty index list.
    QTest::newRow("zero chunks announced") << 0 << QList<int>{} << QList<int>{} << false << 0
                                           << R"(帧 42 合并前，分片索引: "")" << QString() << QString();
}

void FrameBufferTest::merge()
{
    QFETCH(int, total);
    QFETCH(QList<int>, indices);
    QFETCH(QList<int>, sizes);
    QFETCH(bool, complete);
    QFETCH(int, merged_size);
    QFETCH(QString, indices_line);
    QFETCH(QString, preview_line);
    QFETCH(QString, warning);

    FrameBuffer buffer;
    buffer.frame_id = 42;
    buffer.total_chunks = uint16_t(total);
    std::vector<uint8_t> expected;
    for (int k = 0; k < indices.size(); ++k) {
        std::vector<uint8_t> bytes(size_t(sizes[k]));
        for (size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = b == 0 ? 0xFF : b == 1 ? 0xD8 : b == 2 ? 0x0A : uint8_t(b);
        // Only chunks below the announced total are expected in the merged bytes; indices arrive
        // ascending in every row, so arrival order is index order.
        if (indices[k] < total)
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        buffer.add_chunk(uint16_t(indices[k]), bytes.data(), bytes.size());
    }
    QCOMPARE(buffer.is_complete(), complete);
    QCOMPARE(buffer.has_every_index(), complete);

    LogCapture log;
    const std::vector<uint8_t> merged = buffer.merge();
    QCOMPARE(int(merged.size()), merged_size);
    // Bytes are compared only when complete; the rows expect an incomplete merge to return nothing
    // at all.
    if (complete)
        QVERIFY(merged == expected);
    QCOMPARE(log.lines(QtDebugMsg).value(0), indices_line);
    QCOMPARE(log.lines(QtDebugMsg).value(1), preview_line);
    QCOMPARE(log.lines(QtWarningMsg).value(0), warning);
}

void FrameBufferTest::add_chunk_keeps_first_copy()
{
    FrameBuffer buffer = buffer_with(2, {{1, {1, 2, 3}}});
    const std::vector<uint8_t> other{9, 9};
    // A second copy of index 1 is refused. The stored size stays 3 rather than 2, and
    // chunks_below_total still counts the index once.
    QVERIFY(!buffer.add_chunk(1, other.data(), other.size()));
    QCOMPARE(buffer.chunk_size(1), size_t(3));
    QCOMPARE(buffer.chunks_below_total, 1u);
}

// The intake's O(1) completion answer must agree with the full walk after every chunk,
// whatever order and whatever stray indices arrive.
void FrameBufferTest::incremental_completion_matches_full_scan()
{
    // With total 4, the stray indices 6 and 9 and the repeat of 3 must not count. Completion comes
    // only with index 1, the last of 0 to 3 to arrive.
    FrameBuffer buffer = buffer_with(4, {});
    const std::vector<uint8_t> byte{7};
    for (uint16_t index : {uint16_t(6), uint16_t(3), uint16_t(0), uint16_t(3), uint16_t(2), uint16_t(9),
                           uint16_t(1)}) {
        buffer.add_chunk(index, byte.data(), byte.size());
        QCOMPARE(buffer.has_every_index(), buffer.is_complete());
    }
    QVERIFY(buffer.is_complete());
}

using Chunks = QList<QPair<int, int>>; // chunk index, payload size, in arrival order

// read_in_place is the expected answer of the final check: true when merged hands back a payload
// other than the caller's vector, false when it joins the chunks into that vector.
void FrameBufferTest::in_place_matches_chunk_by_chunk_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<Chunks>("arrivals");
    QTest::addColumn<bool>("read_in_place");
    QTest::newRow("in order, last chunk shorter") << 4 << Chunks{{0, 10}, {1, 10}, {2, 10}, {3, 4}} << true;
    QTest::newRow("out of order") << 4 << Chunks{{2, 10}, {0, 10}, {3, 4}, {1, 10}} << true;
    QTest::newRow("duplicate of another size ignored") << 3 << Chunks{{0, 10}, {1, 10}, {1, 3}, {2, 10}} << true;
    QTest::newRow("empty chunks") << 3 << Chunks{{0, 0}, {1, 0}, {2, 0}} << true;
    QTest::newRow("shorter chunk before the last") << 3 << Chunks{{0, 10}, {1, 4}, {2, 10}} << false;
    QTest::newRow("last chunk seen first") << 3 << Chunks{{2, 4}, {0, 10}, {1, 10}} << false;
    QTest::newRow("last chunk longer") << 2 << Chunks{{0, 10}, {1, 12}} << false;
    QTest::newRow("index above total") << 2 << Chunks{{0, 10}, {1, 10}, {5, 10}} << false;
    QTest::newRow("gap") << 3 << Chunks{{0, 10}, {2, 10}} << false;
    // Two chunks announced out of 65535 leave the frame incomplete, and the bytes are joined into
    // the caller's vector.
    QTest::newRow("two chunks scattered over 65535") << 65535 << Chunks{{0, 10}, {60000, 10}} << false;
}

// Whether a frame's chunks lie in place or one buffer each, it answers, merges and logs
// as a frame of separate chunks does; what the frame table charges for a chunk is what
// storing it takes; and a complete frame in place is decoded where it lies, uncopied.
void FrameBufferTest::in_place_matches_chunk_by_chunk()
{
    QFETCH(int, total);
    QFETCH(Chunks, arrivals);
    QFETCH(bool, read_in_place);

    // by_hand fills its chunks map directly and is the reference; filed goes through add_chunk.
    FrameBuffer filed;
    FrameBuffer by_hand;
    for (FrameBuffer *buffer : {&filed, &by_hand}) {
        buffer->frame_id = 42;
        buffer->total_chunks = uint16_t(total);
    }
    for (const auto &arrival : arrivals) {
        const uint16_t index = uint16_t(arrival.first);
        std::vector<uint8_t> bytes(size_t(arrival.second));
        for (size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = uint8_t(index * 7 + b);
        // The charge is predicted before the chunk is added. It must match heap_bytes only when
        // add_chunk accepts the chunk; a refused duplicate leaves nothing to check.
        const size_t heap_after = filed.heap_bytes_after(index, bytes.size(), nullptr);
        if (filed.add_chunk(index, bytes.data(), bytes.size()))
            QCOMPARE(filed.heap_bytes(), heap_after);
        // emplace keeps the first copy of a repeated index, the same rule add_chunk follows.
        by_hand.chunks.emplace(index, bytes);
    }
    QCOMPARE(filed.chunk_count(), by_hand.chunks.size());
    QCOMPARE(filed.is_complete(), by_hand.is_complete());
    QCOMPARE(filed.has_every_index(), by_hand.is_complete());
    for (const auto &entry : by_hand.chunks) {
        QVERIFY(filed.has_chunk(entry.first));
        QCOMPARE(filed.chunk_size(entry.first), entry.second.size());
    }

    // Debug lines come first, then warnings, so only the order within each level is compared.
    const auto lines = [](const LogCapture &log) { return log.lines(QtDebugMsg) + log.lines(QtWarningMsg); };
    std::vector<uint8_t> joined;
    const std::vector<uint8_t> *payload = nullptr;
    QStringList filed_lines;
    {
        // The inner scope ends the first capture before by_hand merges, so the two sets of lines
        // are kept apart.
        LogCapture log;
        payload = &filed.merged(joined);
        filed_lines = lines(log);
    }
    LogCapture log;
    QVERIFY(*payload == by_hand.merge());
    QCOMPARE(filed_lines, lines(log));
    // Pointer identity tells whether merged copied the chunks into joined or returned storage of
    // its own.
    QCOMPARE(payload != &joined, read_in_place);
}

QTEST_GUILESS_MAIN(FrameBufferTest)
#include "tst_framebuffer.moc"
