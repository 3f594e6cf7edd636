#ifndef VARELON_FRAMEBUFFER_H
#define VARELON_FRAMEBUFFER_H

#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Who sent a datagram: its IPv4 address and UDP port in one number, so that frames of
// different senders are kept apart even where their frame ids are the same.
using SenderId = uint64_t;

constexpr SenderId make_sender_id(uint32_t ipv4, uint16_t port)
{
    return (SenderId(ipv4) << 16) | port;
}

// "192.168.1.20:5000"
QString sender_text(SenderId sender);

// One video frame while its chunks arrive.
struct FrameBuffer {
    uint32_t frame_id = 0;
    uint16_t total_chunks = 0;
    std::map<uint16_t, std::vector<uint8_t>> chunks;
    double timestamp = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    uint64_t receive_time_ms = 0;
    // The sender whose chunks make up this frame; no other sender's chunk is filed here.
    SenderId sender = 0;
    // How many stored indices lie below total_chunks, kept by add_chunk so that the
    // intake knows whether the frame is complete without walking the map.
    uint32_t chunks_below_total = 0;
    // Sum of the stored payload sizes, kept by add_chunk.
    size_t payload_bytes = 0;

    bool is_complete() const;
    std::vector<uint8_t> merge() const;

    using ChunkNode = std::map<uint16_t, std::vector<uint8_t>>::node_type;

    // Stores a copy of the payload under index unless that index is taken already;
    // returns whether it was stored. A `spare` map entry, taken out of an earlier frame,
    // is reused for it (its node and its byte buffer), instead of allocating new ones.
    bool add_chunk(uint16_t index, const uint8_t *data, size_t len, ChunkNode spare = {});
    // Same answer as is_complete() for a buffer filled through add_chunk, in O(1).
    bool has_every_index() const { return total_chunks != 0 && chunks_below_total == total_chunks; }
};

#endif // VARELON_FRAMEBUFFER_H
