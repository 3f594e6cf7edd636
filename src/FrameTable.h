#ifndef VARELON_FRAMETABLE_H
#define VARELON_FRAMETABLE_H

#include "FrameBuffer.h"
#include "LogThrottle.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

// The frames under reassembly: files each chunk under its sender and frame id, hands a
// frame over the moment its last chunk arrives, and keeps what incomplete frames may
// hold within a memory cap and a frame count, discarding old frames to make room. The
// timeout sweep discards frames that stay incomplete too long.
class FrameTable {
public:
    // Called with a frame the moment it is complete; the frame has left the table.
    using CompletionHandler = std::function<void(FrameBuffer &frame)>;

    explicit FrameTable(CompletionHandler on_complete, size_t max_bytes = MAX_PENDING_FRAME_BYTES,
                        size_t max_frames = MAX_PENDING_FRAMES,
                        uint32_t max_new_frames_per_second = MAX_NEW_FRAMES_PER_SENDER);
    // It keeps an iterator into its own map.
    FrameTable(const FrameTable &) = delete;
    FrameTable &operator=(const FrameTable &) = delete;

    // Files one chunk that passed the datagram checks. Returns how many incomplete
    // frames were discarded to make room for it.
    uint32_t add(SenderId sender, const PacketHeader &header, const uint8_t *payload, uint64_t now_ms);

    // Discards the frames whose first chunk came more than FRAME_TIMEOUT_MS before
    // now_ms; returns how many.
    uint32_t sweep(uint64_t now_ms);

    // Memory charged for the incomplete frames: every frame's and chunk's bookkeeping
    // and heap blocks, as the allocator hands them out.
    size_t pending_bytes() const { return pending_bytes_; }
    size_t pending_frames() const { return frames_.size(); }
    // The incomplete frame that was opened first (null when there is none).
    const FrameBuffer *oldest() const;
    // That sender's incomplete frame of that id (null when there is none).
    const FrameBuffer *open_frame(SenderId sender, uint32_t frame_id) const;

private:
    struct FrameKey {
        SenderId sender;
        uint32_t frame_id;
        bool operator<(const FrameKey &other) const
        {
            return sender != other.sender ? sender < other.sender : frame_id < other.frame_id;
        }
        bool operator==(const FrameKey &other) const { return sender == other.sender && frame_id == other.frame_id; }
    };
    // The frames one sender has open, by creation order, what they hold, and how many
    // it opened in the current one-second window.
    struct SenderShare {
        size_t bytes = 0;
        std::map<uint64_t, uint32_t> frames_by_age;
        uint64_t window_start_ms = 0;
        uint32_t opened_in_window = 0;
    };
    struct PendingFrame {
        FrameBuffer buffer;
        uint64_t arrival = 0;          // creation order, for discarding the oldest
        size_t charged = 0;            // what the frame counts against the cap
        SenderShare *share = nullptr;  // its sender's record, in senders_
    };
    using Frames = std::map<FrameKey, PendingFrame>;

    static size_t frame_cost();

    bool may_open(SenderId sender, const PacketHeader &header, uint64_t now_ms);
    Frames::iterator create(const FrameKey &key, const PacketHeader &header, uint64_t now_ms);
    size_t chunk_cost(Frames::const_iterator it, const PacketHeader &header) const;
    bool over_bytes(size_t cost, bool frame_exists) const;
    bool over_caps(size_t cost, bool frame_exists) const;
    uint32_t make_room(const FrameKey &key, const PacketHeader &header, Frames::const_iterator own);
    FrameKey victim(SenderId sender) const;
    void log_discard(const FrameKey &victim, bool over_frame_count);
    Frames::iterator find(const FrameKey &key);
    Frames::iterator erase(Frames::iterator it);
    void charge(PendingFrame &frame, size_t bytes);
    void recharge(PendingFrame &frame);
    void check_completion(Frames::iterator it);
    void complete(Frames::iterator it);
    void report_inconsistent(const FrameBuffer &buffer);
    void log_progress(const FrameBuffer &buffer);
    void keep_spare(PlacedChunks &storage);
    void log_chunk(const PacketHeader &header, const uint8_t *payload, bool stored);
    void log_duplicate(const PacketHeader &header);
    void log_preview(const PacketHeader &header, const uint8_t *payload);

    CompletionHandler on_complete_;
    size_t max_bytes_;
    size_t max_frames_;
    uint32_t max_new_frames_per_second_;

    Frames frames_;
    // The frame of the last chunk filed (or end()): a platform sends its frames chunk
    // after chunk, so the next chunk is nearly always of the same frame.
    Frames::iterator last_found_ = frames_.end();
    std::map<uint64_t, FrameKey> frames_by_age_;
    std::unordered_map<SenderId, SenderShare> senders_;
    uint64_t next_arrival_ = 0;
    size_t pending_bytes_ = 0;
    uint32_t discard_count_ = 0;
    LogThrottle discard_log_;
    LogThrottle inconsistent_log_;
    LogThrottle preview_log_;
    LogThrottle duplicate_log_;
    LogThrottle refused_log_;

    // The buffers of completed frames, kept for the next frames: a frame then fills a
    // buffer of its size at once, where a new one would grow step by step, copying what
    // it holds each time, and take its pages from the system afresh. Bounded in number
    // and in bytes.
    std::vector<PlacedChunks> spare_storage_;
};

#endif // VARELON_FRAMETABLE_H
