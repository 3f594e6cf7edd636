#include "FrameTable.h"
#include "HeapCost.h"
#include "LogText.h"

#include <QDebug>
#include <algorithm>
#include <utility>

namespace {

// Frame buffers kept between frames: a platform has a frame or two under way at a time.
// Their bytes: two 1080p YUYV frames' worth, and a little more.
constexpr size_t MAX_SPARE_STORAGE = 4;
constexpr size_t MAX_SPARE_STORAGE_BYTES = 9 * 1024 * 1024;

// Lines per second for the warnings a flood of odd chunks could write for every
// datagram; normal traffic never comes near.
constexpr uint32_t WARNING_LINES_PER_SECOND = 20;
// Lines per second for the first-chunk previews: one per frame, some 30 a second from a
// platform, far more from a sender that opens a frame with every datagram.
constexpr uint32_t PREVIEW_LINES_PER_SECOND = 100;

} // namespace

FrameTable::FrameTable(CompletionHandler on_complete, size_t max_bytes, size_t max_frames,
                       uint32_t max_new_frames_per_second)
    : on_complete_(std::move(on_complete))
    , max_bytes_(max_bytes)
    , max_frames_(max_frames)
    , max_new_frames_per_second_(max_new_frames_per_second)
    , discard_log_(WARNING_LINES_PER_SECOND)
    , inconsistent_log_(WARNING_LINES_PER_SECOND)
    , preview_log_(PREVIEW_LINES_PER_SECOND)
    , duplicate_log_(WARNING_LINES_PER_SECOND)
    , refused_log_(WARNING_LINES_PER_SECOND)
{
}

// A frame's entry in the table, in the age index and in its sender's age index, and
// its sender's record (charged to every frame: a flood may open each frame from a new
// port).
size_t FrameTable::frame_cost()
{
    return heap_block(TREE_NODE_LINKS + sizeof(Frames::value_type))
           + heap_block(TREE_NODE_LINKS + sizeof(decltype(frames_by_age_)::value_type))
           + heap_block(TREE_NODE_LINKS + sizeof(std::pair<const uint64_t, uint32_t>))
           + heap_block(HASH_NODE_LINKS + sizeof(decltype(senders_)::value_type));
}

const FrameBuffer *FrameTable::oldest() const
{
    return frames_by_age_.empty() ? nullptr : &frames_.at(frames_by_age_.begin()->second).buffer;
}

const FrameBuffer *FrameTable::open_frame(SenderId sender, uint32_t frame_id) const
{
    const auto it = frames_.find(FrameKey{sender, frame_id});
    return it == frames_.end() ? nullptr : &it->second.buffer;
}

uint32_t FrameTable::add(SenderId sender, const PacketHeader &header, const uint8_t *payload, uint64_t now_ms)
{
    const FrameKey key{sender, header.frame_id};
    const uint16_t chunk_index = header.chunk_index; // aligned copy: map lookups take references
    auto it = find(key);
    // Most chunks of a frame land in the room its buffers already have: they take no
    // more heap, so neither the caps nor the frame's charge are looked at.
    if (it != frames_.end() && it->second.buffer.add_in_room(chunk_index, payload, header.data_len)) {
        log_chunk(header, payload, true);
        check_completion(it);
        return 0;
    }
    if (it == frames_.end() && !may_open(sender, header, now_ms))
        return 0;

    // Room is made only over a cap, and only for a new chunk: otherwise the lookup for a
    // duplicate is left to add_chunk.
    const bool exists = it != frames_.end();
    uint32_t discarded = 0;
    if (over_caps(chunk_cost(it, header), exists) && !(exists && it->second.buffer.has_chunk(chunk_index))) {
        discarded = make_room(key, header, it);
        if (discarded != 0)
            it = find(key);
    }
    if (it == frames_.end())
        it = create(key, header, now_ms);
    const bool stored = it->second.buffer.add_chunk(chunk_index, payload, header.data_len, &spare_storage_);
    if (stored)
        recharge(it->second);
    log_chunk(header, payload, stored);
    check_completion(it);
    return discarded;
}

// The heap the chunk would add to its frame (`it`), or to a new frame's buffer.
size_t FrameTable::chunk_cost(Frames::const_iterator it, const PacketHeader &header) const
{
    if (it == frames_.end()) {
        FrameBuffer opening;
        opening.total_chunks = header.total_chunks;
        return opening.heap_bytes_after(header.chunk_index, header.data_len, &spare_storage_);
    }
    const FrameBuffer &buffer = it->second.buffer;
    const size_t after = buffer.heap_bytes_after(header.chunk_index, header.data_len, &spare_storage_);
    const size_t now = buffer.heap_bytes();
    return after > now ? after - now : 0;
}

// Nearly every chunk is stored and not the first of its frame: it writes nothing, and
// the lines are built apart.
void FrameTable::log_chunk(const PacketHeader &header, const uint8_t *payload, bool stored)
{
    if (!stored)
        log_duplicate(header);
    else if (header.chunk_index == 0 && header.data_len >= 2)
        log_preview(header, payload);
}

void FrameTable::log_duplicate(const PacketHeader &header)
{
    if (duplicate_log_.admit())
        DEBUG_LINE << u"帧" << header.frame_id << u"分片" << header.chunk_index << u"已存在，忽略重复包";
}

void FrameTable::log_preview(const PacketHeader &header, const uint8_t *payload)
{
    if (preview_log_.admit())
        DEBUG_LINE << u"帧" << header.frame_id << u"分片0前8字节:" << spaced_hex(payload, header.data_len, 8)
                   << u"期望JPEG头: ff d8";
}

// Whether the sender may open one more frame in this one-second window; a sender with no
// frame open starts a window with its next one.
bool FrameTable::may_open(SenderId sender, const PacketHeader &header, uint64_t now_ms)
{
    const auto share = senders_.find(sender);
    if (share == senders_.end())
        return true;
    SenderShare &own = share->second;
    if (now_ms - own.window_start_ms >= 1000) {
        own.window_start_ms = now_ms;
        own.opened_in_window = 0;
    }
    if (own.opened_in_window < max_new_frames_per_second_)
        return true;
    if (refused_log_.admit())
        qWarning() << "帧" << header.frame_id << "已忽略：发送端" << sender_text(sender) << "每秒新开帧数超过上限"
                   << max_new_frames_per_second_;
    return false;
}

FrameTable::Frames::iterator FrameTable::create(const FrameKey &key, const PacketHeader &header, uint64_t now_ms)
{
    PendingFrame frame;
    frame.buffer.frame_id = header.frame_id;
    frame.buffer.total_chunks = header.total_chunks;
    frame.buffer.timestamp = header.timestamp;
    frame.buffer.lat = header.lat;
    frame.buffer.lon = header.lon;
    frame.buffer.alt = header.alt;
    frame.buffer.receive_time_ms = now_ms;
    frame.buffer.sender = key.sender;
    frame.arrival = next_arrival_++;
    frames_by_age_.emplace(frame.arrival, key);
    SenderShare &share = senders_[key.sender];
    if (share.frames_by_age.empty())
        share.window_start_ms = now_ms;
    share.frames_by_age.emplace(frame.arrival, key.frame_id);
    ++share.opened_in_window;
    frame.share = &share; // the node of an unordered_map stays where it is
    const auto it = frames_.emplace(key, std::move(frame)).first;
    charge(it->second, frame_cost());
    return it;
}

void FrameTable::charge(PendingFrame &frame, size_t bytes)
{
    frame.charged += bytes;
    frame.share->bytes += bytes;
    pending_bytes_ += bytes;
}

// After a chunk was stored: the frame is charged what it holds now, which a chunk that
// moved the frame out of place may have lowered.
void FrameTable::recharge(PendingFrame &frame)
{
    const size_t held = frame_cost() + frame.buffer.heap_bytes();
    frame.share->bytes = frame.share->bytes - frame.charged + held;
    pending_bytes_ = pending_bytes_ - frame.charged + held;
    frame.charged = held;
}

// Discards old incomplete frames until the new chunk (and a new frame, if its own, `own`,
// is not open) fits under both caps. The chunk's own frame may be among them; it then
// starts afresh, as a chunk arriving after a sweep would, and costs what a new frame does.
uint32_t FrameTable::make_room(const FrameKey &key, const PacketHeader &header, Frames::const_iterator own)
{
    uint32_t discarded = 0;
    for (;;) {
        const bool exists = own != frames_.end();
        const size_t cost = chunk_cost(own, header);
        if (!over_caps(cost, exists) || frames_.empty())
            return discarded;
        const FrameKey doomed = victim(key.sender);
        log_discard(doomed, !over_bytes(cost, exists));
        const auto it = frames_.find(doomed);
        if (it == own)
            own = frames_.end();
        erase(it);
        ++discarded;
    }
}

bool FrameTable::over_bytes(size_t cost, bool frame_exists) const
{
    return pending_bytes_ + cost + (frame_exists ? 0 : frame_cost()) > max_bytes_;
}

bool FrameTable::over_caps(size_t cost, bool frame_exists) const
{
    return over_bytes(cost, frame_exists) || (!frame_exists && frames_.size() >= max_frames_);
}

// The oldest frame of all, unless the chunk's own sender holds more than half of
// either cap: a sender that floods the station then pays with its own frames, and the
// frames of a sound stream beside it are left alone.
FrameTable::FrameKey FrameTable::victim(SenderId sender) const
{
    const FrameKey &oldest = frames_by_age_.begin()->second;
    if (oldest.sender == sender)
        return oldest;
    const auto share = senders_.find(sender);
    if (share == senders_.end())
        return oldest;
    const SenderShare &own = share->second;
    if (own.bytes > max_bytes_ / 2 || own.frames_by_age.size() > max_frames_ / 2)
        return {sender, own.frames_by_age.begin()->second};
    return oldest;
}

void FrameTable::log_discard(const FrameKey &victim, bool over_frame_count)
{
    if (++discard_count_ % 100 != 0 || !discard_log_.admit())
        return;
    if (over_frame_count)
        qWarning() << "帧" << victim.frame_id << "已丢弃：未完成帧数量超过上限" << max_frames_;
    else
        qWarning() << "帧" << victim.frame_id << "已丢弃：未完成帧占用内存超过上限" << max_bytes_ << "字节";
}

FrameTable::Frames::iterator FrameTable::find(const FrameKey &key)
{
    if (last_found_ == frames_.end() || !(last_found_->first == key))
        last_found_ = frames_.find(key);
    return last_found_;
}

FrameTable::Frames::iterator FrameTable::erase(Frames::iterator it)
{
    if (it == last_found_)
        last_found_ = frames_.end();
    const PendingFrame &frame = it->second;
    pending_bytes_ -= frame.charged;
    frames_by_age_.erase(frame.arrival);
    SenderShare &share = *frame.share;
    share.bytes -= frame.charged;
    share.frames_by_age.erase(frame.arrival);
    if (share.frames_by_age.empty())
        senders_.erase(it->first.sender);
    return frames_.erase(it);
}

// Runs after every accepted chunk, duplicates included. The three completion values
// are kept up to date by the buffer, so this costs the same for any frame size.
void FrameTable::check_completion(Frames::iterator it)
{
    const FrameBuffer &buffer = it->second.buffer;
    const size_t stored = buffer.chunk_count();
    const bool is_complete_check = buffer.has_every_index();
    const bool has_all_chunks = stored == buffer.total_chunks;
    if (is_complete_check && has_all_chunks && buffer.has_chunk(0)) {
        complete(it);
        return;
    }
    if (is_complete_check && inconsistent_log_.admit())
        report_inconsistent(buffer);
    if (stored % 10 == 0 || stored == size_t(buffer.total_chunks) - 1)
        log_progress(buffer);
}

// The frame leaves the table before it is handed on; its buffers stay for a next frame.
void FrameTable::complete(Frames::iterator it)
{
    FrameBuffer complete_frame = std::move(it->second.buffer);
    erase(it);
    on_complete_(complete_frame);
    keep_spare(complete_frame.placed);
}

// Apart from check_completion, which runs for every chunk: a line is built on a stack
// frame of its own.
void FrameTable::log_progress(const FrameBuffer &buffer)
{
    const size_t stored = buffer.chunk_count();
    DEBUG_LINE << u"帧" << buffer.frame_id << u"接收进度:" << stored << u"/" << buffer.total_chunks << u"缺少分片:"
               << int(buffer.total_chunks) - int(stored);
}

// Every index below total_chunks is present, yet more entries are stored: the frame's
// chunks disagreed on total_chunks, and it will never complete.
void FrameTable::report_inconsistent(const FrameBuffer &buffer)
{
    qWarning() << "帧" << buffer.frame_id << "is_complete()检查不一致:"
               << "is_complete()=" << true << "chunks.size()=" << buffer.chunk_count()
               << "total_chunks=" << buffer.total_chunks << "has_first_chunk=" << (buffer.chunk_count() != 0);
    qWarning() << "缺少的分片:" << QString();
}

uint32_t FrameTable::sweep(uint64_t now_ms)
{
    LogThrottle timeout_log(WARNING_LINES_PER_SECOND);
    uint32_t timeout_count = 0;
    for (auto it = frames_.begin(); it != frames_.end();) {
        const FrameBuffer &buffer = it->second.buffer;
        if (now_ms - buffer.receive_time_ms > FRAME_TIMEOUT_MS) {
            if (timeout_log.admit())
                qDebug() << "帧" << buffer.frame_id << "超时，已接收分片:" << buffer.chunk_count() << "/"
                         << buffer.total_chunks;
            it = erase(it);
            ++timeout_count;
        } else {
            ++it;
        }
    }
    timeout_log.end_period(QtDebugMsg, "帧超时");
    if (timeout_count != 0)
        qDebug() << "清理了" << timeout_count << "个超时帧";
    discard_log_.end_period(QtWarningMsg, "未完成帧已丢弃");
    preview_log_.end_period(QtDebugMsg, "分片0前8字节");
    duplicate_log_.end_period(QtDebugMsg, "已存在，忽略重复包");
    refused_log_.end_period(QtWarningMsg, "每秒新开帧数超过上限");
    inconsistent_log_.end_period(QtWarningMsg, "is_complete()检查不一致");
    return timeout_count;
}

// Keeps a completed frame's buffers, emptied, for a next frame, while the spares stay
// within MAX_SPARE_STORAGE and MAX_SPARE_STORAGE_BYTES (otherwise they are freed with the
// frame). A frame that takes a spare larger than it needs is charged the spare's whole
// capacity.
void FrameTable::keep_spare(PlacedChunks &storage)
{
    size_t bytes = storage.bytes.capacity();
    for (const PlacedChunks &spare : spare_storage_)
        bytes += spare.bytes.capacity();
    if (storage.present.capacity() == 0 || spare_storage_.size() >= MAX_SPARE_STORAGE || bytes > MAX_SPARE_STORAGE_BYTES)
        return;
    storage.bytes.clear();
    storage.present.clear();
    storage.count = 0;
    spare_storage_.push_back(std::move(storage));
}
