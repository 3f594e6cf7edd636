#ifndef VARELON_TESTSUPPORT_H
#define VARELON_TESTSUPPORT_H

// Small helpers shared by the tests (and by the benchmarks and the fuzz seed maker):
// building real chunk datagrams and device information answers (with the wire codec,
// itself checked byte by byte in tst_wirecodec), real image bytes, and finding free UDP
// ports on the loopback interface.

#include "WireCodec.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QHostAddress>
#include <QImage>
#include <QCoreApplication>
#include <QStringList>
#include <QUdpSocket>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace testsupport {

using ChunkFields = ::ChunkFields;

// One video datagram: the 50-byte header followed by the payload.
inline QByteArray make_chunk(const ChunkFields &f, const QByteArray &payload)
{
    return encode_chunk(f, payload);
}

// A whole frame cut into chunks of at most chunk_size bytes, in index order.
inline std::vector<QByteArray> make_frame(const ChunkFields &f, const QByteArray &payload, int chunk_size)
{
    return encode_frame(f, payload, chunk_size);
}

// The answer of a 1920x1080 YUYV camera at /dev/video0 running at 30 fps, for a test to vary.
inline DeviceRecord camera_record()
{
    DeviceRecord record;
    record.width = 1920;
    record.height = 1080;
    record.framerate = 30.0f;
    record.pixel_format = fourcc_code("YUYV");
    record.device_path = "/dev/video0";
    record.current_fps = 30.0f;
    return record;
}

// Floating-point values by bit pattern, as the wire carries them: NaN payloads and the
// sign of zero compare too.
template <typename To, typename From>
To same_bits(From value)
{
    static_assert(sizeof(To) == sizeof(From), "a bit pattern keeps its width");
    To out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}
inline uint32_t bits_of(float value) { return same_bits<uint32_t>(value); }
inline uint64_t bits_of(double value) { return same_bits<uint64_t>(value); }
inline float float_from_bits(uint32_t bits) { return same_bits<float>(bits); }
inline double double_from_bits(uint64_t bits) { return same_bits<double>(bits); }

inline QByteArray encode_image(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

inline std::vector<uint8_t> to_vector(const QByteArray &bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Bytes that no decoder could make anything of by chance, the same for the same seed.
inline QByteArray noise(qsizetype size, uint32_t seed)
{
    std::mt19937 rng(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(rng());
    return bytes;
}

inline QImage solid_image(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    return image;
}

// A port that was free a moment ago (bound to port 0 and released again).
inline quint16 free_udp_port()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// Sends the datagrams to 127.0.0.1:port, letting this thread's event loop run every few
// datagrams so that a receiver living on the same thread drains its socket in time.
inline void send_all(QUdpSocket &sender, const std::vector<QByteArray> &datagrams, quint16 port)
{
    int since_events = 0;
    for (const QByteArray &d : datagrams) {
        sender.writeDatagram(d, QHostAddress::LocalHost, port);
        if (++since_events == 32) {
            QCoreApplication::processEvents();
            since_events = 0;
        }
    }
}

// Collects every log line of the default category written while it lives (and still passes them on to the
// previous handler), so that tests can check the exact texts of the product's log.
class LogCapture {
public:
    LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handle); active() = this; }
    ~LogCapture()
    {
        qInstallMessageHandler(previous_);
        active() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines(QtMsgType type) const
    {
        QStringList out;
        for (const auto &entry : entries_) {
            if (entry.first == type)
                out << entry.second;
        }
        return out;
    }
    int count(QtMsgType type, const QString &line) const { return int(lines(type).count(line)); }
    // Lines of the given level that start with the prefix.
    QStringList starting_with(QtMsgType type, const QString &prefix) const
    {
        QStringList out;
        for (const QString &line : lines(type)) {
            if (line.startsWith(prefix))
                out << line;
        }
        return out;
    }
    void clear() { entries_.clear(); }

private:
    static LogCapture *&active()
    {
        static LogCapture *current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogCapture *self = active();
        if (!self)
            return;
        // Only the product's own lines; Qt's plug-ins log under categories of their own.
        const bool own_line = !context.category || qstrcmp(context.category, "default") == 0;
        if (own_line)
            self->entries_.emplace_back(type, message);
        if (type != QtDebugMsg && self->previous_)
            self->previous_(type, context, message);
    }

    QtMessageHandler previous_ = nullptr;
    std::vector<std::pair<QtMsgType, QString>> entries_;
};

} // namespace testsupport

#endif // VARELON_TESTSUPPORT_H
