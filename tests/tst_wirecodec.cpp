// The wire codec against the wire format written out by hand: every row holds a packet's
// fields and the exact bytes they travel as, field by field in wire order, so that a fault
// in the codec cannot hide behind the codec itself (every other test builds its packets
// with it).

#include "WireCodec.h"
#include "testsupport.h"

#include <QtTest>
#include <array>
#include <initializer_list>

using testsupport::bits_of;
using testsupport::double_from_bits;
using testsupport::float_from_bits;

// Registering both structs as metatypes lets them serve as QTest data columns and be read back
// with QFETCH in the data-driven tests below.
Q_DECLARE_METATYPE(PacketHeader)
Q_DECLARE_METATYPE(DeviceRecord)

namespace {

// Bytes given as one hex group per field.
QByteArray hex(std::initializer_list<const char *> fields)
{
    // Each group is decoded on its own and appended, so a row's hex reads field by field in wire
    // order; the result is only the concatenation, with no separators.
    QByteArray bytes;
    for (const char *field : fields)
        bytes += QByteArray::fromHex(field);
    return bytes;
}

// A text field: the text, then zeros up to the field's width.
QByteArray text_field(const QByteArray &text, int width)
{
    // leftJustified pads with zeros to the width but does not shorten longer text, so callers pass
    // only texts that fit.
    return text.leftJustified(width, '\0');
}

// The four doubles are taken as timestamp, lat, lon and alt, in that order, and placed in
// PacketHeader's aggregate order between data_len and crc16.
PacketHeader header(uint16_t magic, uint32_t frame_id, uint16_t total_chunks, uint16_t chunk_index, uint16_t data_len,
                    std::array<double, 4> time_and_position, uint16_t crc16, uint32_t reserve)
{
    return PacketHeader{magic,
                        frame_id,
                        total_chunks,
                        chunk_index,
                        data_len,
                        time_and_position[0],
                        time_and_position[1],
                        time_and_position[2],
                        time_and_position[3],
                        crc16,
                        reserve};
}

// The doubles are compared through their bit patterns, so negative zero differs from zero and a
// NaN must match its exact payload; a plain value comparison would blur both cases.
void compare_headers(const PacketHeader &actual, const PacketHeader &expected)
{
    QCOMPARE(actual.magic, expected.magic);
    QCOMPARE(actual.frame_id, expected.frame_id);
    QCOMPARE(actual.total_chunks, expected.total_chunks);
    QCOMPARE(actual.chunk_index, expected.chunk_index);
    QCOMPARE(actual.data_len, expected.data_len);
    QCOMPARE(bits_of(double(actual.timestamp)), bits_of(double(expected.timestamp)));
    QCOMPARE(bits_of(double(actual.lat)), bits_of(double(expected.lat)));
    QCOMPARE(bits_of(double(actual.lon)), bits_of(double(expected.lon)));
    QCOMPARE(bits_of(double(actual.alt)), bits_of(double(expected.alt)));
    QCOMPARE(actual.crc16, expected.crc16);
    QCOMPARE(actual.reserve, expected.reserve);
}

// framerate and current_fps are compared bitwise for the same reason as the header doubles; the
// texts are compared as byte arrays, so trailing zeros would make them differ.
void compare_records(const DeviceRecord &actual, const DeviceRecord &expected)
{
    QCOMPARE(actual.sequence, expected.sequence);
    QCOMPARE(actual.width, expected.width);
    QCOMPARE(actual.height, expected.height);
    QCOMPARE(bits_of(actual.framerate), bits_of(expected.framerate));
    QCOMPARE(actual.pixel_format, expected.pixel_format);
    QCOMPARE(actual.device_path, expected.device_path);
    QCOMPARE(actual.device_name, expected.device_name);
    QCOMPARE(bits_of(actual.current_fps), bits_of(expected.current_fps));
    QCOMPARE(actual.total_frames, expected.total_frames);
    QCOMPARE(actual.timestamp_ms, expected.timestamp_ms);
    QCOMPARE(actual.crc16, expected.crc16);
}

DeviceRecord typical_record()
{
    DeviceRecord r;
    r.sequence = 0xDEADBEEF;
    r.width = 1920;
    r.height = 1080;
    r.framerate = 30.0f;
    // The four characters packed with the first one in the least significant byte, as fourcc_code
    // computes them.
    r.pixel_format = 0x56595559; // "YUYV"
    r.device_path = "/dev/video0";
    r.device_name = "USB Camera";
    r.current_fps = 29.92f;
    r.total_frames = 12345678;
    r.timestamp_ms = 1734138307123;
    r.crc16 = 0xBEEF;
    return r;
}

QByteArray typical_record_bytes()
{
    // Unlike the chunk header, the record is big-endian: 1920 travels as 0780 and 1080 as 0438.
    // The fixed fields take 18 bytes, so the 32-byte path starts at offset 18, the 64-byte name at
    // 50, and the trailing 18 bytes at 114, for 132 in all.
    return hex({"aa56", "deadbeef", "0780", "0438", "41f00000", "56595559"}) + text_field("/dev/video0", 32)
           + text_field("USB Camera", 64) + hex({"41ef5c29", "00bc614e", "00e130cd5f469c41", "beef"});
}

} // namespace

class WireCodecTest : public QObject {
    Q_OBJECT

private slots:
    void chunk_header_data();
    void chunk_header();
    void chunk_datagram();
    void frame_split_data();
    void frame_split();
    void frame_beyond_chunk_count();
    void device_record_data();
    void device_record();
    void device_record_decoding_data();
    void device_record_decoding();
    void device_record_long_texts_cut();
    void fourcc_code_data();
    void fourcc_code();
    void request();
};

void WireCodecTest::chunk_header_data()
{
    QTest::addColumn<PacketHeader>("fields");
    QTest::addColumn<QByteArray>("bytes");

    // The chunk header is little-endian: 1500 is 0x05DC and travels as dc05, and magic 0xAA55 as
    // 55aa. The fields add up to 50 bytes: five integers of 14, four doubles of 32, then crc16 and
    // reserve of 6.
    QTest::newRow("typical") << header(0xAA55, 0x01020304, 3, 2, 1500, {1.5, 39.904211, 116.407395, -43.5}, 0xBEEF, 0x12345678)
                             << hex({"55aa", "04030201", "0300", "0200", "dc05", "000000000000f83f", "7bd7a02fbdf34340",
                                     "73637ac2121a5d40", "0000000000c045c0", "efbe", "78563412"});
    // The codec writes what it is given, a swapped magic included; the doubles are
    // infinity, negative zero, a NaN with a payload and the smallest subnormal.
    QTest::newRow("extremes") << header(0x55AA, 0xFFFFFFFF, 65535, 65534, 0,
                                        {double_from_bits(0x7FF0000000000000), double_from_bits(0x8000000000000000),
                                         double_from_bits(0x7FF8000000000001), double_from_bits(1)},
                                        0, 0xFFFFFFFF)
                              << hex({"aa55", "ffffffff", "ffff", "feff", "0000", "000000000000f07f", "0000000000000080",
                                      "010000000000f87f", "0100000000000000", "0000", "ffffffff"});
}

void WireCodecTest::chunk_header()
{
    QFETCH(PacketHeader, fields);
    QFETCH(QByteArray, bytes);
    // Checking the row's length first catches a mistyped hex group before it can pass for a codec
    // fault.
    QCOMPARE(bytes.size(), 50);

    // The buffer is prefilled with 0x77 so that any byte the writer leaves untouched shows up in
    // the hex comparison instead of passing as a zero.
    QByteArray written(50, '\x77');
    write_chunk_header(fields, reinterpret_cast<uint8_t *>(written.data()));
    // Comparing hex strings makes a failure print readable bytes; decoding the same row afterwards
    // checks the reader against the identical layout.
    QCOMPARE(written.toHex(), bytes.toHex());
    compare_headers(read_chunk_header(reinterpret_cast<const uint8_t *>(bytes.constData())), fields);
}

// A datagram is the header with the video magic and the payload's length, then the payload.
void WireCodecTest::chunk_datagram()
{
    ChunkFields fields;
    fields.frame_id = 258;
    fields.total_chunks = 4;
    fields.chunk_index = 3;
    fields.timestamp = 1.5;
    fields.lat = -43.5;
    fields.alt = 1.5;
    // frame_id 258 is 0x102, giving 02010000; data_len is 3, the length of "xyz"; lon was never
    // set and so travels as zero, as do crc16 and reserve.
    const QByteArray expected = hex({"55aa", "02010000", "0400", "0300", "0300", "000000000000f83f", "0000000000c045c0",
                                     "0000000000000000", "000000000000f83f", "0000", "00000000"})
                                + "xyz";
    QCOMPARE(encode_chunk(fields, "xyz").toHex(), expected.toHex());
}

void WireCodecTest::frame_split_data()
{
    QTest::addColumn<int>("payload_size");
    QTest::addColumn<int>("chunk_size");
    QTest::addColumn<QList<int>>("chunk_sizes");

    QTest::newRow("exact multiple") << 400 << 100 << QList<int>{100, 100, 100, 100};
    QTest::newRow("short last chunk") << 401 << 100 << QList<int>{100, 100, 100, 100, 1};
    QTest::newRow("one chunk") << 1422 << 1422 << QList<int>{1422};
    // An empty payload still yields one datagram, a bare header with no payload bytes.
    QTest::newRow("empty payload") << 0 << 1422 << QList<int>{0};
}

// Every chunk repeats the frame's fields, counts the frame's chunks and carries its own
// index and slice of the payload, in order.
void WireCodecTest::frame_split()
{
    QFETCH(int, payload_size);
    QFETCH(int, chunk_size);
    QFETCH(QList<int>, chunk_sizes);
    QByteArray payload;
    // Payload bytes follow i * 7, so a slice placed out of order or repeated changes the joined
    // result.
    for (int i = 0; i < payload_size; ++i)
        payload.append(char(i * 7));
    ChunkFields fields;
    fields.frame_id = 99;
    fields.lon = 116.407395;
    fields.total_chunks = 1000; // replaced by the count
    fields.chunk_index = 500;   // replaced by each chunk's index

    const std::vector<QByteArray> datagrams = encode_frame(fields, payload, chunk_size);
    QCOMPARE(int(datagrams.size()), int(chunk_sizes.size()));
    QByteArray joined;
    for (int i = 0; i < int(datagrams.size()); ++i) {
        const QByteArray &d = datagrams[size_t(i)];
        // The expected header is rebuilt with the count and this chunk's index; only the first 50
        // bytes of encode_chunk's output are compared, because the payload is checked through the
        // join.
        fields.total_chunks = uint16_t(chunk_sizes.size());
        fields.chunk_index = uint16_t(i);
        // Every datagram is 50 header bytes plus its slice, which is chunk_size for all but a
        // short last one.
        QCOMPARE(d.size(), 50 + chunk_sizes[i]);
        QCOMPARE(d.left(50), encode_chunk(fields, d.mid(50)).left(50));
        joined += d.mid(50);
    }
    QCOMPARE(joined, payload);
}

// The chunk count is 16 bits wide: 65535 chunks travel, 65536 cannot.
void WireCodecTest::frame_beyond_chunk_count()
{
    // With a chunk size of 1, the payload length equals the chunk count; exceeding 65535 makes
    // encode_frame return no datagrams at all rather than a truncated frame.
    QCOMPARE(encode_frame(ChunkFields{}, QByteArray(65535, 'c'), 1).size(), size_t(65535));
    QVERIFY(encode_frame(ChunkFields{}, QByteArray(65536, 'c'), 1).empty());
}

void WireCodecTest::device_record_data()
{
    QTest::addColumn<DeviceRecord>("fields");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("typical") << typical_record() << typical_record_bytes();

    // Texts that fill their fields (no terminating zero) and whose bytes are not ASCII; a
    // quiet NaN with a payload, negative zero and the largest counters.
    DeviceRecord full;
    full.sequence = 0;
    full.width = 65535;
    full.height = 1;
    // A quiet NaN whose low bits are nonzero; it has to survive encoding and decoding bit for bit,
    // which compare_records checks.
    full.framerate = float_from_bits(0x7FC00123);
    full.pixel_format = 0x47504A4D; // "MJPG"
    full.device_path = QByteArray(32, 'p');
    full.device_name = QByteArray(64, '\xe9');
    full.current_fps = -0.0f;
    full.total_frames = 0xFFFFFFFF;
    // The largest 64-bit value, written as all ones across the eight timestamp bytes.
    full.timestamp_ms = 0xFFFFFFFFFFFFFFFF;
    full.crc16 = 1;
    QTest::newRow("full texts, odd floats")
        << full
        << hex({"aa56", "00000000", "ffff", "0001", "7fc00123", "47504a4d"}) + QByteArray(32, 'p')
               + QByteArray(64, '\xe9') + hex({"80000000", "ffffffff", "ffffffffffffffff", "0001"});
}

void WireCodecTest::device_record()
{
    QFETCH(DeviceRecord, fields);
    QFETCH(QByteArray, bytes);
    // 132 is the record's fixed size, checked first so a mistyped row fails here instead of in the
    // codec comparison.
    QCOMPARE(bytes.size(), 132);

    QCOMPARE(encode_device_record(fields).toHex(), bytes.toHex());
    DeviceRecord decoded;
    // The same bytes are decoded back, so each row tests both directions against one hand-written
    // layout.
    QVERIFY(decode_device_record(bytes, decoded));
    compare_records(decoded, fields);
}

void WireCodecTest::device_record_decoding_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("device_path");

    const QByteArray typical = typical_record_bytes();
    // A record one byte short and an empty datagram must both be rejected, as must any magic other
    // than aa56 in big-endian order.
    QTest::newRow("one byte short") << typical.chopped(1) << false << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << QByteArray();
    QTest::newRow("video magic") << hex({"aa55"}) + typical.mid(2) << false << QByteArray();
    QTest::newRow("little-endian magic") << hex({"56aa"}) + typical.mid(2) << false << QByteArray();
    // Bytes past the 132 are ignored and the record still decodes.
    QTest::newRow("bytes past the record") << typical + "extra" << true << QByteArray("/dev/video0");
    QByteArray inner_zero = typical;
    // A zero at offset 20 inside the path field ends the text there, so the decoded path is "ab"
    // and the remaining bytes are dropped.
    inner_zero.replace(18, 5, QByteArray("ab\0cd", 5));
    QTest::newRow("text ends at its first zero") << inner_zero << true << QByteArray("ab");
}

void WireCodecTest::device_record_decoding()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, device_path);

    DeviceRecord decoded;
    QCOMPARE(decode_device_record(datagram, decoded), accepted);
    if (accepted) {
        // Accepted rows differ from the typical record at most in device_path, so only that field
        // is replaced before the full comparison.
        DeviceRecord expected = typical_record();
        expected.device_path = device_path;
        compare_records(decoded, expected);
    }
}

void WireCodecTest::device_record_long_texts_cut()
{
    DeviceRecord record;
    // 34 path bytes and 67 name bytes are cut to their 32 and 64 byte widths, with no room kept
    // for a terminating zero.
    record.device_path = QByteArray(31, 'p') + "cut";
    record.device_name = QByteArray(64, 'n') + "cut";
    const QByteArray bytes = encode_device_record(record);
    QCOMPARE(bytes.size(), 132);
    QCOMPARE(bytes.mid(18, 32), QByteArray(31, 'p') + "c");
    QCOMPARE(bytes.mid(50, 64), QByteArray(64, 'n'));
    // The fields after the name were never set, so all 18 bytes from offset 114 stay zero.
    QCOMPARE(bytes.mid(114), QByteArray(18, '\0'));
}

void WireCodecTest::fourcc_code_data()
{
    QTest::addColumn<QByteArray>("characters");
    QTest::addColumn<uint>("code");

    // The first character in the least significant byte, as V4L2 writes its codes.
    QTest::newRow("YUYV") << QByteArray("YUYV") << 0x56595559u;
    QTest::newRow("MJPG") << QByteArray("MJPG") << 0x47504A4Du;
    // Fewer than four characters leave the high bytes zero; characters past the fourth are
    // ignored.
    QTest::newRow("two characters") << QByteArray("AB") << 0x00004241u;
    QTest::newRow("none") << QByteArray() << 0u;
    QTest::newRow("past four ignored") << QByteArray("YUYV2") << 0x56595559u;
    // High bytes are packed as unsigned values, 0xFF and 0x80, with no sign extension into the
    // upper bytes.
    QTest::newRow("high bytes") << QByteArray("\xff\x80", 2) << 0x000080FFu;
}

void WireCodecTest::fourcc_code()
{
    QFETCH(QByteArray, characters);
    QFETCH(uint, code);
    QCOMPARE(uint(::fourcc_code(characters)), code);
}

void WireCodecTest::request()
{
    // The request is exactly the two bytes AA 57, with nothing after them.
    QCOMPARE(device_info_request(), QByteArray("\xAA\x57", 2));
}

QTEST_GUILESS_MAIN(WireCodecTest)
#include "tst_wirecodec.moc"
