// Writes the seed corpora of the fuzz targets into the folder given as argument:
// real frames and packets, small enough for the fuzzer to mutate quickly.

#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>

namespace {

QByteArray encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 80);
    return bytes;
}

QImage gradient(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y, QColor(x * 255 / w, y * 255 / h, 128));
    return image;
}

QByteArray chunk(uint32_t id, uint16_t total, uint16_t index, const QByteArray &payload)
{
    ChunkFields fields;
    fields.frame_id = id;
    fields.total_chunks = total;
    fields.chunk_index = index;
    fields.lat = 39.904211;
    fields.lon = 116.407395;
    fields.alt = 43.5;
    return encode_chunk(fields, payload);
}

DeviceRecord device_answer()
{
    DeviceRecord record = testsupport::camera_record();
    record.device_name = "Camera \xe9";
    record.current_fps = 29.92f;
    record.total_frames = 123456;
    record.timestamp_ms = 1734138307123ULL;
    return record;
}

// One intake record: a datagram with its 2-byte length.
QByteArray record(const QByteArray &datagram)
{
    QByteArray r(3, 0);
    r[1] = char(datagram.size() & 0xff);
    r[2] = char(datagram.size() >> 8);
    return r + datagram;
}

void write(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(dir);
    QFile file(dir + "/" + name);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("seeds");
    const QByteArray jpeg = encode(gradient(24, 16), "JPEG");
    const QByteArray png = encode(gradient(12, 8), "PNG");

    // Intake: a JPEG frame in three chunks out of order, a duplicate, a sweep tick, a
    // frame left incomplete and swept, and a PNG frame in one chunk.
    const int third = int(jpeg.size() / 3);
    QByteArray intake = record(chunk(7, 3, 2, jpeg.mid(2 * third))) + record(chunk(7, 3, 0, jpeg.left(third))) +
                        record(chunk(7, 3, 0, jpeg.left(third))) + record(chunk(7, 3, 1, jpeg.mid(third, third)));
    intake += record(chunk(8, 4, 1, "abcd")) + QByteArray(1, char(0x80 | 60));
    intake += record(chunk(9, 1, 0, png));
    write(out + "/intake", "frames", intake);
    write(out + "/intake", "mismatched_totals",
          record(chunk(5, 2, 0, "\xff\xd8")) + record(chunk(5, 3, 2, "zz")) + record(chunk(5, 2, 1, "yy")));

    // Decoders: selector byte, then (YUYV) width and height.
    write(out + "/decoders", "jpeg", QByteArray(1, 0) + jpeg);
    write(out + "/decoders", "png", QByteArray(1, 0) + png);
    QByteArray yuyv("\x01\x04\x00\x02\x00", 5);
    for (int i = 0; i < 8; ++i)
        yuyv += QByteArray("\x4c\x55\x4c\xff", 4);
    write(out + "/decoders", "yuyv_4x2", yuyv);

    // Device information: one full answer.
    write(out + "/devinfo", "answer", encode_device_record(device_answer()));
    return 0;
}
