#include "Packetizer.h"

#include "protocol.h"

#include <limits>

std::vector<QByteArray> packetize(const QByteArray &payload, const ChunkStamp &stamp,
                                  int chunk_size)
{
    const qsizetype count = payload.isEmpty() ? 1 : (payload.size() + chunk_size - 1) / chunk_size;
    if (count > std::numeric_limits<uint16_t>::max())
        return {};
    PacketHeader header{};
    header.magic = VARELON_MAGIC;
    header.frame_id = stamp.frame_id;
    header.total_chunks = uint16_t(count);
    header.timestamp = stamp.timestamp;
    header.lat = stamp.position.lat;
    header.lon = stamp.position.lon;
    header.alt = stamp.position.alt;
    std::vector<QByteArray> datagrams;
    datagrams.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray chunk = payload.mid(i * chunk_size, chunk_size);
        header.chunk_index = uint16_t(i);
        header.data_len = uint16_t(chunk.size());
        datagrams.push_back(QByteArray(reinterpret_cast<const char *>(&header), sizeof header) + chunk);
    }
    return datagrams;
}
