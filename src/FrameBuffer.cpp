#include "FrameBuffer.h"
#include "LogText.h"

#include <QDebug>
#include <QHostAddress>

QString sender_text(SenderId sender)
{
    return QHostAddress(uint32_t(sender >> 16)).toString() + QLatin1Char(':') + QString::number(sender & 0xffff);
}

bool FrameBuffer::is_complete() const
{
    if (total_chunks == 0)
        return false;
    for (uint16_t i = 0; i < total_chunks; ++i) {
        if (chunks.find(i) == chunks.end())
            return false;
    }
    return true;
}

std::vector<uint8_t> FrameBuffer::merge() const
{
    // Reserve room for every stored byte up front, so that no byte is copied twice while
    // the vector grows (chunks are usually far larger than a few hundred bytes).
    std::vector<uint8_t> result;
    result.reserve(payload_bytes);

    IndexList chunk_indices(chunks.size());
    for (const auto &entry : chunks)
        chunk_indices.add(entry.first);
    DEBUG_LINE << u"帧" << frame_id << u"合并前，分片索引:" << chunk_indices.text();

    // The map is ordered, so chunk i is the i-th entry exactly when nothing is missing
    // below it: one walk instead of a lookup per chunk.
    auto it = chunks.begin();
    for (uint16_t i = 0; i < total_chunks; ++i, ++it) {
        if (it == chunks.end() || it->first != i) {
            qWarning() << "帧" << frame_id << "合并时缺少分片" << i;
            return {};
        }
        const std::vector<uint8_t> &chunk = it->second;
        if (i == 0 && !chunk.empty())
            DEBUG_LINE << u"帧" << frame_id << u"合并时，分片0前8字节:" << spaced_hex(chunk.data(), chunk.size(), 8);
        result.insert(result.end(), chunk.begin(), chunk.end());
    }
    return result;
}

bool FrameBuffer::add_chunk(uint16_t index, const uint8_t *data, size_t len, ChunkNode spare)
{
    auto entry = chunks.end();
    if (spare.empty()) {
        const auto result = chunks.try_emplace(index);
        if (!result.second)
            return false;
        entry = result.first;
    } else {
        spare.key() = index;
        const auto result = chunks.insert(std::move(spare));
        if (!result.inserted)
            return false;
        entry = result.position;
    }
    entry->second.assign(data, data + len);
    payload_bytes += len;
    if (index < total_chunks)
        ++chunks_below_total;
    return true;
}
