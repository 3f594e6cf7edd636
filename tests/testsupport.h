#ifndef VARELON_TESTSUPPORT_H
#define VARELON_TESTSUPPORT_H

// Small helpers shared by the tests: building real chunk datagrams, real image bytes,
// and finding free UDP ports on the loopback interface.

#include "protocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QHostAddress>
#include <QImage>
#include <QUdpSocket>
#include <cstring>
#include <vector>

namespace testsupport {

struct ChunkFields {
    uint32_t frame_id = 1;
    uint16_t total_chunks = 1;
    uint16_t chunk_index = 0;
    double timestamp = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
};

// One video datagram: the 50-byte header followed by the payload.
inline QByteArray make_chunk(const ChunkFields &f, const QByteArray &payload)
{
    PacketHeader h{};
    h.magic = VARELON_MAGIC;
    h.frame_id = f.frame_id;
    h.total_chunks = f.total_chunks;
    h.chunk_index = f.chunk_index;
    h.data_len = static_cast<uint16_t>(payload.size());
    h.timestamp = f.timestamp;
    h.lat = f.lat;
    h.lon = f.lon;
    h.alt = f.alt;
    QByteArray datagram(reinterpret_cast<const char *>(&h), sizeof h);
    return datagram + payload;
}

// A whole frame cut into chunks of at most chunk_size bytes, in index order.
inline std::vector<QByteArray> make_frame(ChunkFields f, const QByteArray &payload, int chunk_size)
{
    const int count = payload.isEmpty() ? 1 : int((payload.size() + chunk_size - 1) / chunk_size);
    f.total_chunks = static_cast<uint16_t>(count);
    std::vector<QByteArray> datagrams;
    for (int i = 0; i < count; ++i) {
        f.chunk_index = static_cast<uint16_t>(i);
        datagrams.push_back(make_chunk(f, payload.mid(qsizetype(i) * chunk_size, chunk_size)));
    }
    return datagrams;
}

inline QByteArray encode_image(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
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

inline void send_all(QUdpSocket &sender, const std::vector<QByteArray> &datagrams, quint16 port)
{
    for (const QByteArray &d : datagrams)
        sender.writeDatagram(d, QHostAddress::LocalHost, port);
}

} // namespace testsupport

#endif // VARELON_TESTSUPPORT_H
