// Frame completion: the checks of a complete frame, the choice between JPEG and YUYV by
// the payload, and both decoders, with the exact lines they log.

#include "FrameDecoder.h"
#include "YuyvRows.h"
#include "testsupport.h"

#include <QtTest>
#include <algorithm>
#include <numeric>
#include <random>

using namespace testsupport;

namespace {

// Chunks are written straight into the map, bypassing add_chunk, so stray indices and counts that
// disagree with total_chunks stay exactly as given.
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

class FrameDecoderTest : public QObject {
    Q_OBJECT

private slots:
    void estimate_thresholds_data();
    void estimate_thresholds();
    void completion_failures_data();
    void completion_failures();
    void decode_jpeg_cases();
    void decode_yuyv_cases();
    void rows_converted_while_arriving_data();
    void rows_converted_while_arriving();
};

// All-0xFF payloads are neither JPEG nor any YUYV size, so the resolution is only estimated. The
// rows sit on each side of the estimate's steps at 980000 and 2000000 bytes.
void FrameDecoderTest::estimate_thresholds_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("resolution");
    QTest::newRow("979999") << 979999 << "640 x 480";
    QTest::newRow("980000") << 980000 << "1280 x 720";
    QTest::newRow("1999999") << 1999999 << "1280 x 720";
    QTest::newRow("2000000") << 2000000 << "1920 x 1080";
    QTest::newRow("one byte 0xff") << 1 << "640 x 480";
}

void FrameDecoderTest::estimate_thresholds()
{
    QFETCH(int, bytes);
    QFETCH(QString, resolution);
    LogCapture log;
    const DecodedFrame result = decode_frame(frame_of(3, 1, {{0, QByteArray(bytes, char(0xFF))}}));

    // A count of exactly 1 means the estimate line is logged once, not once per decoder tried.
    QCOMPARE(log.count(QtDebugMsg, "帧 3 无法确定分辨率，使用估算值: " + resolution), 1);
    QCOMPARE(log.count(QtDebugMsg, QString("帧 3 检测到YUYV格式，数据大小: %1 分辨率: %2").arg(bytes).arg(resolution)),
             1);
    QVERIFY(result.image.isNull());
    QVERIFY(result.dropped);
}

// dropped is 0 only for the all-empty row: an empty merge gives a warning but is not counted as
// dropped.
void FrameDecoderTest::completion_failures_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<uint>("dropped");

    // Four map entries against a total of 3 fail the count check before any merge.
    QTest::newRow("more entries than chunks") << 3 << QList<int>{0, 1, 2, 3} << QByteArray("ab") << QStringList{
        "帧 8 分片数量不匹配: 4 != 3 ，跳过处理"} << 1u;
    // The count matches at 3, but index 7 stands where 2 should be, so 2 is reported missing.
    QTest::newRow("gap below total") << 3 << QList<int>{0, 1, 7} << QByteArray("ab")
                                     << QStringList{R"(帧 8 缺少分片: "2 " ，跳过处理)"} << 1u;
    QTest::newRow("all chunks empty") << 2 << QList<int>{0, 1} << QByteArray() << QStringList{"帧 8 合并后数据为空"}
                                      << 0u;
    // Three bytes fail the YUYV size for the estimated 640 x 480 (614400 bytes), then JPEG, then
    // the final warning with a hex dump.
    QTest::newRow("undecodable bytes") << 1 << QList<int>{0} << QByteArray("\xab\xcd\xef")
                                       << QStringList{"YUYV数据大小不匹配：期望 614400 实际 3",
                                                      R"(JPEG解码失败，数据大小: 3 前8字节: "abcdef")",
                                                      R"(帧 8 所有解码方式都失败，数据大小: 3 前16字节: "abcdef")"}
                                       << 1u;
    // A real JPEG whose frame header claims 65,500 x 65,500 pixels: refused before any
    // pixel memory is allocated.
    QByteArray huge = encode_image(solid_image(16, 16, Qt::red), "JPEG");
    // The offset skips the two-byte SOF0 marker, its two-byte length and one precision byte,
    // reaching the 16-bit height and width fields; 0xffdc in each is 65500.
    const qsizetype sof = huge.indexOf("\xff\xc0");
    huge.replace(sof + 5, 4, QByteArray("\xff\xdc\xff\xdc", 4));
    QTest::newRow("65500 x 65500 header") << 1 << QList<int>{0} << huge
                                          << QStringList{QString(R"(JPEG解码失败，数据大小: %1 前8字节: "%2")")
                                                             .arg(huge.size()).arg(QString(huge.left(8).toHex())),
                                                         QString(R"(帧 8 所有解码方式都失败，数据大小: %1 前16字节: "%2")")
                                                             .arg(huge.size()).arg(QString(huge.left(16).toHex()))}
                                          << 1u;
    // Both payloads starting ff d8 expect no YUYV size warning, only the JPEG failure and the
    // final one.
    QTest::newRow("jpeg marker, bad body") << 1 << QList<int>{0} << QByteArray("\xff\xd8\x00\x01", 4)
                                           << QStringList{R"(JPEG解码失败，数据大小: 4 前8字节: "ffd80001")",
                                                          R"(帧 8 所有解码方式都失败，数据大小: 4 前16字节: "ffd80001")"}
                                           << 1u;
}

void FrameDecoderTest::completion_failures()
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
    const DecodedFrame result = decode_frame(frame_of(8, uint16_t(total), chunks));

    // The whole warning list is compared, so both the order and the count of warnings matter.
    QCOMPARE(log.lines(QtWarningMsg), warnings);
    QVERIFY(result.image.isNull());
    QCOMPARE(uint(result.dropped), dropped);
    // Only the 3-byte row expects this spaced hex debug dump of the payload.
    if (chunk.size() == 3)
        QCOMPARE(log.count(QtDebugMsg, R"(前16字节(hex): "ab cd ef ")"), 1);
}

void FrameDecoderTest::decode_jpeg_cases()
{
    LogCapture log;
    QVERIFY(decode_jpeg({}).isNull());
    QCOMPARE(log.lines(QtWarningMsg), QStringList{"JPEG解码：数据为空"});

    log.clear();
    // A payload shorter than 8 bytes shows all its bytes in the warning; a longer one shows only
    // its first 8.
    QVERIFY(decode_jpeg({1, 2, 3, 4, 5}).isNull());
    QVERIFY(decode_jpeg(std::vector<uint8_t>(20, 0x11)).isNull());
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{R"(JPEG解码失败，数据大小: 5 前8字节: "0102030405")",
                                                   R"(JPEG解码失败，数据大小: 20 前8字节: "1111111111111111")"}));

    log.clear();
    // PNG bytes decode without a warning, so decode_jpeg accepts more than JPEG.
    const QImage png = decode_jpeg(to_vector(encode_image(solid_image(7, 5, Qt::red), "PNG")));
    QCOMPARE(png.size(), QSize(7, 5));
    QCOMPARE(log.lines(QtWarningMsg), QStringList{});
}

void FrameDecoderTest::decode_yuyv_cases()
{
    LogCapture log;
    QVERIFY(decode_yuyv(std::vector<uint8_t>(8), 0, 1).isNull());
    QVERIFY(decode_yuyv(std::vector<uint8_t>(8), 4, -1).isNull());
    QVERIFY(decode_yuyv({}, 640, 480).isNull());
    // 640 x 480 YUYV needs 640 * 480 * 2 = 614400 bytes; one byte over is refused.
    QVERIFY(decode_yuyv(std::vector<uint8_t>(614401), 640, 480).isNull());
    QCOMPARE(log.lines(QtWarningMsg), (QStringList{"YUYV解码：参数无效，数据大小: 8 分辨率: 0 x 1",
                                                   "YUYV解码：参数无效，数据大小: 8 分辨率: 4 x -1",
                                                   "YUYV解码：参数无效，数据大小: 0 分辨率: 640 x 480",
                                                   "YUYV数据大小不匹配：期望 614400 实际 614401"}));

    // In Y0 U Y1 V order, both pixels share U 85 and V 255 at luma 76. The test only asks for red
    // above 240 and green and blue below 20.
    const QImage red = decode_yuyv({76, 85, 76, 255}, 2, 1);
    QCOMPARE(red.size(), QSize(2, 1));
    for (int x = 0; x < 2; ++x) {
        const QColor c = red.pixelColor(x, 0);
        QVERIFY2(c.red() > 240 && c.green() < 20 && c.blue() < 20, qPrintable(c.name()));
    }

    // Pixels are converted in pairs: an odd width must not write past the image's rows
    // (the sanitizer build catches that).
    const QImage odd = decode_yuyv(std::vector<uint8_t>(20, 128), 5, 2);
    // 20 bytes is exactly 5 * 2 * 2, yet a null image is accepted as well as a 5 x 2 one.
    QVERIFY(odd.isNull() || odd.size() == QSize(5, 2));

    QImage kept;
    {
        std::vector<uint8_t> grey{128, 128, 128, 128, 200, 128, 200, 128};
        kept = decode_yuyv(grey, 4, 1);
        // The input is zeroed and goes out of scope after decoding. kept must still show luma 128
        // at pixel 0 and 200 at pixel 3, so the image cannot share the input's bytes.
        std::fill(grey.begin(), grey.end(), 0);
    }
    QCOMPARE(kept.size(), QSize(4, 1));
    QCOMPARE(kept.format(), QImage::Format_RGB888);
    QVERIFY(kept.pixelColor(0, 0).red() > 100);
    QVERIFY(kept.pixelColor(3, 0).red() > 180);
}


// The known sizes are width * height * 2: 614400, 1843200 and 4147200. A 1280-pixel row is 2560
// bytes, so 3840 is a row and a half.
void FrameDecoderTest::rows_converted_while_arriving_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<bool>("shuffled");
    QTest::addColumn<bool>("taken_up");

    QTest::newRow("640x480 in order") << 614400 << 1400 << false << true;
    QTest::newRow("1280x720 in order, chunks of a row and a half") << 1843200 << 3840 << false << true;
    QTest::newRow("1920x1080 out of order") << 4147200 << 1400 << true << true;
    // Within one chunk of a known size: taken up, but the whole frame is one byte short,
    // so the decode goes the way of any frame of that size.
    QTest::newRow("one byte short of 640x480") << 614399 << 1400 << false << true;
    // taken_up false makes the payload start ff d8, so the rows are never taken up.
    QTest::newRow("starts like a JPEG") << 614400 << 1400 << false << false;
}

// However the chunks come, the picture and every log line are those of the frame decoded
// whole on completion.
void FrameDecoderTest::rows_converted_while_arriving()
{
    QFETCH(int, size);
    QFETCH(int, chunk);
    QFETCH(bool, shuffled);
    QFETCH(bool, taken_up);
    // The noise is seeded by the size, so every run gets the same payload.
    std::vector<uint8_t> payload = to_vector(noise(size, uint32_t(size)));
    if (!taken_up) {
        payload[0] = 0xFF;
        payload[1] = 0xD8;
    }
    FrameBuffer frame;
    frame.frame_id = 21;
    frame.sender = make_sender_id(0x7f000001, 5000);
    // Rounded-up division: 614400 / 1400 gives 439 chunks, the last holding 1200 bytes.
    frame.total_chunks = uint16_t((size + chunk - 1) / chunk);
    std::vector<uint16_t> order(frame.total_chunks);
    std::iota(order.begin(), order.end(), uint16_t(0));
    // Shuffling from the second element keeps chunk 0 first, which take_up sees on the first
    // arrival; the fixed seed makes the order repeatable.
    if (shuffled)
        std::shuffle(order.begin() + 1, order.end(), std::mt19937(3));

    YuyvRows rows;
    for (size_t i = 0; i < order.size(); ++i) {
        const size_t offset = size_t(order[i]) * size_t(chunk);
        // min clips the last chunk to the bytes that remain.
        frame.add_chunk(order[i], payload.data() + offset, std::min(size_t(chunk), payload.size() - offset));
        if (i == 0)
            rows.take_up(frame);
        // Rows are advanced only on every seventh arrival, so some rows are still unconverted when
        // the frame completes.
        if (i % 7 == 0 && rows.in_hand())
            rows.advance(frame);
    }
    QCOMPARE(rows.is_of(frame.sender, frame.frame_id), taken_up);

    LogCapture log;
    const DecodedFrame whole = decode_frame(frame);
    const QStringList whole_lines = log.lines(QtDebugMsg) + log.lines(QtWarningMsg);
    log.clear();
    // Decoding with the rows must match the plain decode above in both the image and every log
    // line.
    const DecodedFrame early = decode_frame(frame, &rows);

    QVERIFY(!rows.in_hand());
    QCOMPARE(early.image, whole.image);
    const bool known_size = size == 614400 || size == 1843200 || size == 4147200;
    // A picture comes out only for an exact YUYV size that was taken up; the one-byte-short and
    // JPEG-start rows give a null image either way.
    QCOMPARE(early.image.isNull(), !known_size || !taken_up);
    QCOMPARE(log.lines(QtDebugMsg) + log.lines(QtWarningMsg), whole_lines);
}

QTEST_GUILESS_MAIN(FrameDecoderTest)
#include "tst_framedecoder.moc"
