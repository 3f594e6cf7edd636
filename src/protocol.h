#ifndef VARELON_PROTOCOL_H
#define VARELON_PROTOCOL_H

#include <cstdint>

// Wire formats of the two UDP channels between the camera platform and the station.
//
// Video chunk datagrams (VIDEO_PORT) are little-endian, device information answers
// (DEVICE_INFO_PORT) big-endian. The structs below give the layouts; WireCodec.h turns
// both into bytes and back.

constexpr uint16_t VIDEO_PORT = 9999;
constexpr uint16_t DEVICE_INFO_PORT = 10000;
constexpr uint16_t VARELON_MAGIC = 0xAA55;
constexpr uint16_t DEVICE_INFO_MAGIC = 0xAA56;
constexpr uint16_t DEVICE_INFO_REQUEST = 0xAA57;
constexpr uint16_t MAX_UDP_PACKET_SIZE = 1472;
constexpr uint16_t MAX_PAYLOAD_SIZE = 1422;
constexpr uint32_t RX_BUFFER_SIZE = 65536;
constexpr uint16_t MAX_CHUNKS = 1000;
constexpr uint32_t FRAME_TIMEOUT_MS = 5000;
// Upper bounds on what frames still under reassembly may hold, in memory and in number;
// past either, old incomplete frames are discarded, so no sender can exhaust the
// station's memory or make its timeout sweep long. Live video needs a few frames in
// flight: the memory cap holds eleven 1080p YUYV frames, the count six seconds of
// 30 fps frames left incomplete by a lossy link, from two platforms at once.
constexpr uint32_t MAX_PENDING_FRAME_BYTES = 48u * 1024 * 1024;
constexpr uint32_t MAX_PENDING_FRAMES = 512;
// New frames one sender may open per second. A platform opens one per frame it sends,
// 30 or 60 a second; a sender that opens hundreds of thousands is flooding, and its
// chunks for further new frames are then set aside at the cost of a lookup, so that the
// station keeps up with the traffic of the platform beside it.
constexpr uint32_t MAX_NEW_FRAMES_PER_SENDER = 600;
constexpr uint8_t IMAGE_FORMAT_JPEG = 1;
constexpr uint8_t JPEG_MAX_QUALITY = 100;
constexpr uint8_t JPEG_MIN_QUALITY = 10;

#pragma pack(push, 1)

// Header in front of every video chunk; the chunk's payload follows it.
struct PacketHeader {
    uint16_t magic;
    uint32_t frame_id;
    uint16_t total_chunks;
    uint16_t chunk_index;
    uint16_t data_len;
    double timestamp;
    double lat;
    double lon;
    double alt;
    uint16_t crc16;
    uint32_t reserve;

    static constexpr uint16_t size() { return 50; }
};

// One device information answer; every multi-byte field is big-endian.
struct DeviceInfoPacket {
    uint16_t magic;
    uint32_t sequence;
    uint16_t width;
    uint16_t height;
    uint32_t framerate;
    uint32_t pixel_format;
    char device_path[32];
    char device_name[64];
    uint32_t current_fps;
    uint32_t total_frames;
    uint64_t timestamp;
    uint16_t crc16;
};

#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 50, "PacketHeader must be exactly 50 bytes");
static_assert(sizeof(DeviceInfoPacket) == 132, "DeviceInfoPacket must be exactly 132 bytes");

inline bool isValidPacket(const PacketHeader &header)
{
    return header.magic == VARELON_MAGIC;
}

#endif // VARELON_PROTOCOL_H
