// The direct decoder for plain JPEG frames against Qt's own JPEG reader: for every kind
// of file the receiver's decode_jpeg must give exactly the image Qt gives (pixels,
// format, resolution, text, colour space), whether it decoded the file itself or left
// it to Qt.

#include "FrameDecoder.h"
#include "PlainJpeg.h"
#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QImageWriter>
#include <QtTest>
#include <cmath>
#include <turbojpeg.h>

using namespace testsupport;

namespace {

// Smooth gradients with some texture, like a camera picture, at any size.
QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 255) / std::max(1, width - 1), (y * 255) / std::max(1, height - 1),
                           int(127 + 120 * std::sin(x * 0.3 + y * 0.2)));
    }
    return image;
}

struct WriteOptions {
    bool progressive = false;
    bool optimized = false;
    QString comment;
};

QByteArray qt_jpeg(QImage image, int quality, const WriteOptions &options = {})
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(options.progressive);
    writer.setOptimizedWrite(options.optimized);
    if (!options.comment.isEmpty())
        writer.setText(QStringLiteral("Description"), options.comment);
    writer.write(image);
    return bytes;
}

QImage with_resolution(QImage image, int dots_per_meter)
{
    image.setDotsPerMeterX(dots_per_meter);
    image.setDotsPerMeterY(dots_per_meter);
    return image;
}

// TurboJPEG writes the chroma subsamplings and colour kinds that Qt's writer does not.
QByteArray turbo_jpeg(const QImage &image, int subsampling, int pixel_format = TJPF_BGRX)
{
    tjhandle handle = tjInitCompress();
    QImage source = image.convertToFormat(QImage::Format_RGB32);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, source.constBits(), source.width(), int(source.bytesPerLine()), source.height(),
                pixel_format, &out, &size, subsampling, 90, 0);
    const QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

// The file with one more marker segment right after SOI.
QByteArray with_segment(QByteArray jpeg, uchar marker, const QByteArray &payload)
{
    QByteArray segment;
    segment.append(char(0xFF)).append(char(marker));
    const int length = int(payload.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(payload);
    return jpeg.insert(2, segment);
}

// A little-endian EXIF block with one IFD entry: orientation 6 (rotate 90).
QByteArray exif_rotated()
{
    QByteArray exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 32);
    return exif;
}

QByteArray icc_srgb()
{
    return QByteArray("ICC_PROFILE\0\x01\x01", 14) + QColorSpace(QColorSpace::SRgb).iccProfile();
}

QImage qt_reader(const QByteArray &data)
{
    return QImage::fromData(data, "JPEG");
}

// Whether both images are the same in everything a caller can see, down to each byte
// of every row.
void compare_images(const QImage &actual, const QImage &expected)
{
    QCOMPARE(actual.isNull(), expected.isNull());
    QCOMPARE(actual.size(), expected.size());
    QCOMPARE(actual.format(), expected.format());
    QCOMPARE(actual.dotsPerMeterX(), expected.dotsPerMeterX());
    QCOMPARE(actual.dotsPerMeterY(), expected.dotsPerMeterY());
    QCOMPARE(actual.textKeys(), expected.textKeys());
    QCOMPARE(actual.text(), expected.text());
    QCOMPARE(actual.colorSpace(), expected.colorSpace());
    const qsizetype row_bytes = qsizetype(actual.width()) * actual.depth() / 8;
    for (int y = 0; y < actual.height(); ++y)
        QVERIFY2(std::memcmp(actual.constScanLine(y), expected.constScanLine(y), size_t(row_bytes)) == 0,
                 qPrintable(QStringLiteral("row %1 differs").arg(y)));
}

} // namespace

class PlainJpegTest : public QObject {
    Q_OBJECT

private slots:
    void same_image_as_qt_reader_data();
    void same_image_as_qt_reader();
    void allocation_limit_left_to_qt();
};

void PlainJpegTest::same_image_as_qt_reader_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<bool>("direct");

    const QImage camera = picture(640, 480);
    const QByteArray plain = qt_jpeg(camera, 85);
    QTest::newRow("4:2:0 q85 640x480") << plain << true;
    QTest::newRow("4:2:0 q95 1920x1080") << qt_jpeg(picture(1920, 1080), 95) << true;
    QTest::newRow("odd size 33x17") << qt_jpeg(picture(33, 17), 90) << true;
    QTest::newRow("1x1") << qt_jpeg(picture(1, 1), 90) << true;
    QTest::newRow("72 dpi") << qt_jpeg(with_resolution(camera, 2835), 85) << true;
    QTest::newRow("dots per cm") << qt_jpeg(with_resolution(camera, 5000), 85) << true;
    QTest::newRow("progressive") << qt_jpeg(camera, 85, {true, false, {}}) << true;
    QTest::newRow("optimized Huffman") << qt_jpeg(camera, 85, {false, true, {}}) << true;
    QTest::newRow("4:4:4") << turbo_jpeg(picture(37, 21), TJSAMP_444) << true;
    QTest::newRow("4:2:2") << turbo_jpeg(picture(37, 21), TJSAMP_422) << true;
    QTest::newRow("4:4:0") << turbo_jpeg(picture(37, 21), TJSAMP_440) << true;

    // Left to Qt: what its reader turns into text, orientation or colour space, other
    // colour kinds, and data the library warns about.
    QTest::newRow("comment") << qt_jpeg(camera, 85, {false, false, QStringLiteral("station test")}) << false;
    QTest::newRow("EXIF orientation") << with_segment(plain, 0xE1, exif_rotated()) << false;
    QTest::newRow("ICC profile") << with_segment(plain, 0xE2, icc_srgb()) << false;
    QTest::newRow("grayscale") << turbo_jpeg(camera, TJSAMP_GRAY) << false;
    QTest::newRow("CMYK") << turbo_jpeg(picture(40, 24), TJSAMP_444, TJPF_CMYK) << false;
    QTest::newRow("truncated") << plain.left(plain.size() / 2) << false;
    QByteArray damaged = plain;
    for (qsizetype i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i)
        damaged[i] = char(0xFF);
    QTest::newRow("damaged entropy data") << damaged << false;
    QTest::newRow("no SOI") << plain.mid(2) << false;
    QTest::newRow("header only") << plain.left(200) << false;
}

void PlainJpegTest::same_image_as_qt_reader()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(bool, direct);
    const std::vector<uint8_t> data = to_vector(jpeg);
    QCOMPARE(!decode_plain_jpeg(data.data(), data.size()).isNull(), direct);

    const QImage expected = qt_reader(jpeg);
    compare_images(decode_jpeg(data), expected);
    if (direct)
        QCOMPARE(expected.format(), QImage::Format_RGB32);
}

// Qt refuses images above its allocation limit, and so must the direct path: the
// limit here is 1 MiB, which a 512x512 RGB32 image fills exactly.
void PlainJpegTest::allocation_limit_left_to_qt()
{
    const int old_limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    const QByteArray fits = qt_jpeg(picture(512, 512), 85);
    const QByteArray too_large = qt_jpeg(picture(513, 512), 85);
    const std::vector<uint8_t> fits_data = to_vector(fits);
    const std::vector<uint8_t> too_large_data = to_vector(too_large);
    const bool fits_direct = !decode_plain_jpeg(fits_data.data(), fits_data.size()).isNull();
    const bool too_large_direct = !decode_plain_jpeg(too_large_data.data(), too_large_data.size()).isNull();
    const bool qt_refuses = qt_reader(too_large).isNull();
    const bool qt_fits = !qt_reader(fits).isNull();
    QImageReader::setAllocationLimit(old_limit);

    QVERIFY(fits_direct);
    QVERIFY(qt_fits);
    QVERIFY(!too_large_direct);
    QVERIFY(qt_refuses);
}

QTEST_GUILESS_MAIN(PlainJpegTest)
#include "tst_plainjpeg.moc"
