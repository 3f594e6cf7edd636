#ifndef VARELON_WIRECODEC_H
#define VARELON_WIRECODEC_H

// The one place where packets of both channels are turned into bytes and back: every
// sender (the simulator, the tests, the fuzz seeds, the benchmarks) builds its datagrams
// here, so that all of them write exactly the layout of protocol.h, in the byte order of
// each channel, whatever the host's own.

#include "protocol.h"

#include <QByteArray>
#include <QtEndian>
#include <cstddef>
#include <cstdint>
#include <vector>

// What a sender chooses for a chunk; the codec adds the magic and the payload length.
struct ChunkFields {
    uint32_t frame_id = 1;
    uint16_t total_chunks = 1;
    uint16_t chunk_index = 0;
    double timestamp = 0.0; // seconds since the epoch
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
};

// The header of a chunk carrying data_len payload bytes, with the video magic.
PacketHeader chunk_header(const ChunkFields &fields, uint16_t data_len);

// The 50 header bytes, little-endian, written at out / read from in; every field at its
// offset in PacketHeader. Inline: the intake reads the header of every datagram.
inline void write_chunk_header(const PacketHeader &h, uint8_t *out)
{
    qToLittleEndian(h.magic, out + offsetof(PacketHeader, magic));
    qToLittleEndian(h.frame_id, out + offsetof(PacketHeader, frame_id));
    qToLittleEndian(h.total_chunks, out + offsetof(PacketHeader, total_chunks));
    qToLittleEndian(h.chunk_index, out + offsetof(PacketHeader, chunk_index));
    qToLittleEndian(h.data_len, out + offsetof(PacketHeader, data_len));
    qToLittleEndian(h.timestamp, out + offsetof(PacketHeader, timestamp));
    qToLittleEndian(h.lat, out + offsetof(PacketHeader, lat));
    qToLittleEndian(h.lon, out + offsetof(PacketHeader, lon));
    qToLittleEndian(h.alt, out + offsetof(PacketHeader, alt));
    qToLittleEndian(h.crc16, out + offsetof(PacketHeader, crc16));
    qToLittleEndian(h.reserve, out + offsetof(PacketHeader, reserve));
}

inline PacketHeader read_chunk_header(const uint8_t *in)
{
    PacketHeader h;
    h.magic = qFromLittleEndian<uint16_t>(in + offsetof(PacketHeader, magic));
    h.frame_id = qFromLittleEndian<uint32_t>(in + offsetof(PacketHeader, frame_id));
    h.total_chunks = qFromLittleEndian<uint16_t>(in + offsetof(PacketHeader, total_chunks));
    h.chunk_index = qFromLittleEndian<uint16_t>(in + offsetof(PacketHeader, chunk_index));
    h.data_len = qFromLittleEndian<uint16_t>(in + offsetof(PacketHeader, data_len));
    h.timestamp = qFromLittleEndian<double>(in + offsetof(PacketHeader, timestamp));
    h.lat = qFromLittleEndian<double>(in + offsetof(PacketHeader, lat));
    h.lon = qFromLittleEndian<double>(in + offsetof(PacketHeader, lon));
    h.alt = qFromLittleEndian<double>(in + offsetof(PacketHeader, alt));
    h.crc16 = qFromLittleEndian<uint16_t>(in + offsetof(PacketHeader, crc16));
    h.reserve = qFromLittleEndian<uint32_t>(in + offsetof(PacketHeader, reserve));
    return h;
}

// One video datagram: the header, then the payload (at most 65535 bytes).
QByteArray encode_chunk(const ChunkFields &fields, const QByteArray &payload);

// A frame's payload cut into datagrams of at most chunk_size payload bytes each, in index
// order; fields.total_chunks and fields.chunk_index are set here. An empty payload still
// travels as one empty chunk. Empty when the frame would need more chunks than the 16-bit
// chunk count can hold.
std::vector<QByteArray> encode_frame(ChunkFields fields, const QByteArray &payload, int chunk_size);

// One device information answer, in host order and with its texts as raw bytes.
struct DeviceRecord {
    uint32_t sequence = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    float framerate = 0.0f;
    uint32_t pixel_format = 0; // four-character code, first character in the least significant byte
    QByteArray device_path;    // at most DEVICE_PATH_SIZE bytes travel
    QByteArray device_name;    // at most DEVICE_NAME_SIZE bytes travel
    float current_fps = 0.0f;
    uint32_t total_frames = 0;
    uint64_t timestamp_ms = 0; // milliseconds since the epoch
    uint16_t crc16 = 0;
};

constexpr int DEVICE_PATH_SIZE = int(sizeof DeviceInfoPacket::device_path);
constexpr int DEVICE_NAME_SIZE = int(sizeof DeviceInfoPacket::device_name);

// The four-character code of up to four characters, as V4L2 writes it: "YUYV" is 0x56595559.
uint32_t fourcc_code(const QByteArray &characters);

// The 132-byte big-endian answer with the device information magic. Texts longer than
// their field are cut; one that fills its field has no terminating zero.
QByteArray encode_device_record(const DeviceRecord &record);

// Decodes an answer; false for a datagram shorter than a record or with another magic.
// Bytes past the record are ignored, and each text ends at its first 0 byte or at the
// end of its field.
bool decode_device_record(const QByteArray &datagram, DeviceRecord &out);

// The two bytes of the station's device information request.
QByteArray device_info_request();

#endif // VARELON_WIRECODEC_H
