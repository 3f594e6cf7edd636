#include "FrameBuffer.h"
#include "HeapCost.h"
#include "LogText.h"

#include <QDebug>
#include <QHostAddress>
#include <algorithm>
#include <cstring>

namespace {

// A chunk's map entry with its payload buffer of `len` bytes.
size_t map_entry_heap(size_t len)
{
    return heap_block(TREE_NODE_LINKS + sizeof(std::map<uint16_t, std::vector<uint8_t>>::value_type))
           + heap_block(len);
}

} // namespace

QString sender_text(SenderId sender)
{
    return QHostAddress(uint32_t(sender >> 16)).toString() + QLatin1Char(':') + QString::number(sender & 0xffff);
}

bool FrameBuffer::is_complete() const
{
    return total_chunks != 0 && first_missing_index() == total_chunks;
}

// The lowest index below total_chunks that is not stored; total_chunks when none is.
uint32_t FrameBuffer::first_missing_index() const
{
    if (!chunks.empty()) {
        // The map is ordered, so chunk i is the i-th entry exactly when nothing is
        // missing below it: one walk instead of a lookup per chunk.
        uint32_t i = 0;
        for (auto it = chunks.begin(); i < total_chunks && it != chunks.end() && it->first == i; ++it)
            ++i;
        return i;
    }
    // In place: the first clear bit, a word at a time.
    uint32_t first = 0;
    for (const uint64_t word : placed.present) {
        if (~word != 0)
            return std::min<uint32_t>(first + uint32_t(__builtin_ctzll(~word)), total_chunks);
        first += 64;
    }
    return std::min<uint32_t>(first, total_chunks);
}

template <typename Visit>
void FrameBuffer::for_each_index(Visit visit) const
{
    for (const auto &entry : chunks)
        visit(entry.first);
    for (size_t word = 0; word < placed.present.size(); ++word) {
        for (uint64_t bits = placed.present[word]; bits != 0; bits &= bits - 1)
            visit(uint16_t(word * 64 + size_t(__builtin_ctzll(bits))));
    }
}

size_t FrameBuffer::chunk_size(uint16_t index) const
{
    if (!placed.has(index))
        return chunks.at(index).size();
    // Only the frame's last chunk may be shorter than the stride, and it ends the buffer.
    return index + 1 == total_chunks ? placed.bytes.size() - index * placed.stride : placed.stride;
}

size_t FrameBuffer::in_order_bytes() const
{
    if (placed.count == 0)
        return 0;
    return std::min(size_t(first_missing_index()) * placed.stride, placed.bytes.size());
}

std::vector<uint8_t> FrameBuffer::merge() const
{
    std::vector<uint8_t> joined;
    return merged(joined);
}

const std::vector<uint8_t> &FrameBuffer::merged(std::vector<uint8_t> &joined) const
{
    joined.clear();
    IndexList chunk_indices(chunk_count());
    for_each_index([&chunk_indices](uint16_t index) { chunk_indices.add(index); });
    DEBUG_LINE << u"帧" << frame_id << u"合并前，分片索引:" << chunk_indices;

    if (total_chunks != 0 && has_chunk(0) && chunk_size(0) != 0) {
        const uint8_t *first = placed.has(0) ? placed.bytes.data() : chunks.at(0).data();
        DEBUG_LINE << u"帧" << frame_id << u"合并时，分片0前8字节:" << spaced_hex(first, chunk_size(0), 8);
    }
    const uint32_t missing = first_missing_index();
    if (missing < total_chunks) {
        qWarning() << "帧" << frame_id << "合并时缺少分片" << missing;
        return joined;
    }
    // In place, chunks 0 to total_chunks - 1 are the whole buffer.
    if (placed.count != 0)
        return placed.bytes;
    // Room for every stored byte up front, so that no byte is copied twice while the
    // vector grows.
    joined.reserve(payload_bytes);
    for (auto it = chunks.begin(); it != chunks.end() && it->first < total_chunks; ++it)
        joined.insert(joined.end(), it->second.begin(), it->second.end());
    return joined;
}

bool FrameBuffer::add_chunk(uint16_t index, const uint8_t *data, size_t len, std::vector<PlacedChunks> *spares)
{
    if (add_in_room(index, data, len))
        return true;
    if (placed.has(index))
        return false;
    if (fits_in_place(index, len))
        place(index, data, len, spares);
    else if (!add_to_map(index, data, len))
        return false;
    count_stored(index, len);
    return true;
}

const PlacedChunks &FrameBuffer::storage_for_placing(const std::vector<PlacedChunks> *spares) const
{
    return placed.count == 0 && spares != nullptr && !spares->empty() ? spares->back() : placed;
}

// The buffer grows at least twofold when it grows (as a vector would), but never beyond
// the size of the whole frame; nothing is set aside for chunks not yet seen, so that a
// first chunk claiming 65,535 chunks costs what it brings.
FrameBuffer::Capacity FrameBuffer::capacity_for(uint16_t index, size_t len, const PlacedChunks &storage) const
{
    const size_t stride = placed.count == 0 ? len : placed.stride;
    const size_t end = index * stride + len;
    const size_t bytes = storage.bytes.capacity();
    const size_t words = storage.present.capacity();
    const size_t index_words = size_t(index / 64) + 1;
    return {end <= bytes ? bytes : std::min(std::max(end, 2 * bytes), total_chunks * stride),
            index_words <= words ? words : std::max(index_words, 2 * words)};
}

void FrameBuffer::place(uint16_t index, const uint8_t *data, size_t len, std::vector<PlacedChunks> *spares)
{
    const Capacity capacity = capacity_for(index, len, storage_for_placing(spares));
    if (placed.count == 0) {
        if (&storage_for_placing(spares) != &placed) {
            placed = std::move(spares->back());
            spares->pop_back();
        }
        placed.stride = len;
    }
    placed.bytes.reserve(capacity.bytes);
    placed.present.reserve(capacity.words);
    place_in_room(index, data, len);
}

bool FrameBuffer::add_to_map(uint16_t index, const uint8_t *data, size_t len)
{
    move_placed_to_map();
    const auto entry = chunks.try_emplace(index);
    if (!entry.second)
        return false;
    entry.first->second.assign(data, data + len);
    chunk_heap_bytes += map_entry_heap(len);
    return true;
}

// A chunk that breaks the pattern: the chunks in place move into the map, and the frame
// goes on there.
void FrameBuffer::move_placed_to_map()
{
    if (placed.count == 0)
        return;
    for_each_index([this](uint16_t index) {
        const uint8_t *start = placed.bytes.data() + index * placed.stride;
        const size_t len = chunk_size(index);
        chunks.emplace_hint(chunks.end(), index, std::vector<uint8_t>(start, start + len));
        chunk_heap_bytes += map_entry_heap(len);
    });
    placed = PlacedChunks{};
}

size_t FrameBuffer::heap_bytes() const
{
    return heap_block(placed.bytes.capacity()) + heap_block(placed.present.capacity() * sizeof(uint64_t))
           + chunk_heap_bytes;
}

size_t FrameBuffer::heap_bytes_after(uint16_t index, size_t len, const std::vector<PlacedChunks> *spares) const
{
    if (fits_in_place(index, len)) {
        const Capacity capacity = capacity_for(index, len, storage_for_placing(spares));
        return heap_block(capacity.bytes) + heap_block(capacity.words * sizeof(uint64_t)) + chunk_heap_bytes;
    }
    return chunk_heap_bytes + placed_as_map_heap() + map_entry_heap(len);
}

// What the chunks in place would take as map entries.
size_t FrameBuffer::placed_as_map_heap() const
{
    if (placed.count == 0)
        return 0;
    const uint16_t last = uint16_t(total_chunks - 1);
    if (!placed.has(last))
        return placed.count * map_entry_heap(placed.stride);
    return (placed.count - 1) * map_entry_heap(placed.stride) + map_entry_heap(chunk_size(last));
}
