#ifndef VARELON_FRAMEBUFFER_H
#define VARELON_FRAMEBUFFER_H

#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A frame's chunks filed in place: chunk i at i * stride of one buffer, which is the
// frame's payload as it is decoded once every chunk is in. It holds the frames of a
// sender that cuts every chunk but the last to one size (the size of the first chunk
// seen) and the last no larger: each payload byte is then copied once, from the read
// buffer to where the decoder reads it.
struct PlacedChunks {
    std::vector<uint8_t> bytes;    // up to the end of the highest chunk stored
    std::vector<uint64_t> present; // one bit per chunk index
    size_t stride = 0;
    uint32_t count = 0;

    bool has(uint16_t index) const
    {
        return size_t(index / 64) < present.size() && (present[index / 64] >> (index % 64) & 1) != 0;
    }
};

// A chunk is put in place only while the frame's buffer stays dense: up to its index
// the buffer may hold at most about twice the chunks stored, plus this many. Chunks
// arriving out of order or over a lossy link stay well within; a sender that scatters a
// few chunks over a frame of 65,535 gets one buffer per chunk instead of a buffer of a
// whole frame for each.
constexpr size_t PLACED_SLACK_CHUNKS = 64;

// One video frame while its chunks arrive: in place while its chunks fit the pattern
// above, in `chunks` (one buffer per chunk) from the first chunk that does not.
struct FrameBuffer {
    uint32_t frame_id = 0;
    uint16_t total_chunks = 0;
    std::map<uint16_t, std::vector<uint8_t>> chunks;
    PlacedChunks placed;
    double timestamp = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    uint64_t receive_time_ms = 0;
    // The sender whose chunks make up this frame; no other sender's chunk is filed here.
    SenderId sender = 0;
    // How many stored indices lie below total_chunks, kept by add_chunk so that the
    // intake knows whether the frame is complete without walking the chunks.
    uint32_t chunks_below_total = 0;
    // Sum of the stored payload sizes, kept by add_chunk.
    size_t payload_bytes = 0;
    // Heap taken by the entries add_chunk put into `chunks`.
    size_t chunk_heap_bytes = 0;

    bool is_complete() const;
    std::vector<uint8_t> merge() const;
    // The frame's payload with merge()'s log lines and result, without a copy where the
    // chunks lie in place; otherwise they are joined into `joined`, which is returned.
    const std::vector<uint8_t> &merged(std::vector<uint8_t> &joined) const;

    size_t chunk_count() const { return chunks.size() + placed.count; }
    bool has_chunk(uint16_t index) const { return placed.has(index) || (!chunks.empty() && chunks.count(index) != 0); }
    // The size of a stored chunk.
    size_t chunk_size(uint16_t index) const;
    // Where the chunks lie in place, the bytes from the frame's start up to its first
    // missing chunk; 0 otherwise.
    size_t in_order_bytes() const;

    // Stores a copy of the payload under index unless that index is taken already;
    // returns whether it was stored. The first chunk put in place takes the buffers of
    // the last of `spares` (storage of earlier frames), if there is one.
    bool add_chunk(uint16_t index, const uint8_t *data, size_t len, std::vector<PlacedChunks> *spares = nullptr);
    // Same answer as is_complete() for a buffer filled through add_chunk, in O(1).
    bool has_every_index() const { return total_chunks != 0 && chunks_below_total == total_chunks; }

    // Stores the chunk in place if it lands in the room the frame's buffers already have,
    // so that storing it takes no more heap (most chunks of a frame); returns whether it
    // did. A chunk it leaves is for add_chunk.
    bool add_in_room(uint16_t index, const uint8_t *data, size_t len);
    // The heap this frame's chunks take, as the allocator hands it out; and what it
    // would take after add_chunk stored that chunk with those spares.
    size_t heap_bytes() const;
    size_t heap_bytes_after(uint16_t index, size_t len, const std::vector<PlacedChunks> *spares) const;

private:
    struct Capacity {
        size_t bytes;
        size_t words;
    };

    bool fits_in_place(uint16_t index, size_t len) const;
    const PlacedChunks &storage_for_placing(const std::vector<PlacedChunks> *spares) const;
    Capacity capacity_for(uint16_t index, size_t len, const PlacedChunks &storage) const;
    void place(uint16_t index, const uint8_t *data, size_t len, std::vector<PlacedChunks> *spares);
    bool fits_in_room(uint16_t index, size_t len) const;
    void place_in_room(uint16_t index, const uint8_t *data, size_t len);
    void count_stored(uint16_t index, size_t len);
    bool add_to_map(uint16_t index, const uint8_t *data, size_t len);
    void move_placed_to_map();
    size_t placed_as_map_heap() const;
    uint32_t first_missing_index() const;
    template <typename Visit>
    void for_each_index(Visit visit) const;
};

// The path of most chunks, inline: it runs for nearly every datagram.

inline bool FrameBuffer::add_in_room(uint16_t index, const uint8_t *data, size_t len)
{
    if (!fits_in_room(index, len) || placed.has(index))
        return false;
    place_in_room(index, data, len);
    count_stored(index, len);
    return true;
}

inline bool FrameBuffer::fits_in_room(uint16_t index, size_t len) const
{
    return placed.count != 0 && fits_in_place(index, len) && index * placed.stride + len <= placed.bytes.capacity()
           && size_t(index / 64) < placed.present.capacity();
}

inline void FrameBuffer::count_stored(uint16_t index, size_t len)
{
    payload_bytes += len;
    if (index < total_chunks)
        ++chunks_below_total;
}

// Every chunk but the frame's last as long as the first one seen, the last no longer,
// within the frame, and the buffer dense (see PLACED_SLACK_CHUNKS).
inline bool FrameBuffer::fits_in_place(uint16_t index, size_t len) const
{
    if (!chunks.empty() || index >= total_chunks)
        return false;
    const size_t stride = placed.count == 0 ? len : placed.stride;
    if (index + 1 == total_chunks ? len > stride : len != stride)
        return false;
    return index < 2 * (size_t(placed.count) + 1) + PLACED_SLACK_CHUNKS;
}

// Most chunks of a frame: its buffers have room for the chunk already.
inline void FrameBuffer::place_in_room(uint16_t index, const uint8_t *data, size_t len)
{
    const size_t offset = index * placed.stride;
    if (offset == placed.bytes.size()) {
        // Chunks in order: appended, with no filling of the room first.
        placed.bytes.insert(placed.bytes.end(), data, data + len);
    } else {
        placed.bytes.resize(std::max(placed.bytes.size(), offset + len));
        std::memcpy(placed.bytes.data() + offset, data, len);
    }
    placed.present.resize(std::max(placed.present.size(), size_t(index / 64) + 1));
    placed.present[index / 64] |= uint64_t(1) << (index % 64);
    ++placed.count;
}

#endif // VARELON_FRAMEBUFFER_H
