#ifndef VARELON_WIRECODEC_H
#define VARELON_WIRECODEC_H

// The one place where packets of both channels are turned into bytes and back: every
// sender (the simulator, the tests, the fuzz seeds, the benchmarks) builds its datagrams
// here, so that all of them write exactly the layout of protocol.h, in the byte order of
// each channel, whatever the host's own.

#include "protocol.h"

#include <QByteArray>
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

// The 50 header bytes, little-endian, written at out / read from in.
void write_chunk_header(const PacketHeader &header, uint8_t *out);
PacketHeader read_chunk_header(const uint8_t *in);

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
