#ifndef VARELON_GROUNDRECEIVER_H
#define VARELON_GROUNDRECEIVER_H

#include "protocol.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
    // How many stored indices lie below total_chunks, kept by add_chunk so that the
    // intake knows whether the frame is complete without walking the map.
    uint32_t chunks_below_total = 0;
    // Sum of the stored payload sizes, kept by add_chunk.
    size_t payload_bytes = 0;
    // Creation order of the buffer in its receiver's table, for discarding the oldest.
    uint64_t arrival = 0;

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

// Receives video chunks on UDP, reassembles and decodes frames, reports link statistics.
class GroundReceiver : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<uint64_t()>;

    explicit GroundReceiver(QObject *parent = nullptr, uint16_t port = 9999);
    ~GroundReceiver() override;

    void start();
    void stop();
    bool is_running() const;

    // Replaces the wall clock (milliseconds since the epoch) used for frame ages and
    // the statistics window; tests use it to step time exactly.
    void set_clock(Clock clock);

signals:
    void frameDecoded(const QImage &img, double lat, double lon, double alt);
    void statsUpdated(int fps, int kbs);
    void error(const QString &error_msg);

private slots:
    void on_udp_read_ready();
    void on_cleanup_timeout();

private:
    friend struct GroundReceiverProbe; // in-process access for tests, benchmarks and fuzzing

    void process_packet(const uint8_t *data, size_t len);
    void handle_complete_frame(const FrameBuffer &frame);
    QImage decode_jpeg(const std::vector<uint8_t> &data);
    QImage decode_yuyv(const std::vector<uint8_t> &yuyv_data, int width, int height);
    void cleanup_timeout_frames();

    using FrameTable = std::map<uint32_t, FrameBuffer>;
    FrameTable::iterator find_or_create_frame(const PacketHeader &header);
    FrameTable::iterator make_room(FrameTable::iterator current, const PacketHeader &header, size_t cost);
    FrameTable::iterator erase_frame(FrameTable::iterator it);
    void release(const FrameBuffer &buffer); // memory and age bookkeeping of a leaving frame
    void check_completion(FrameTable::iterator it);
    FrameBuffer::ChunkNode take_spare_chunk();
    void recycle_chunks(FrameBuffer &frame);
    void rearm_notifier();
    uint64_t now_ms() const { return clock_(); }

    uint16_t listen_port_;
    std::unique_ptr<QUdpSocket> udp_socket_;
    QThread worker_thread_;
    std::map<uint32_t, FrameBuffer> frame_buffers_;
    std::mutex frame_buffers_mutex_;
    uint32_t last_complete_frame_id_ = 0;
    struct {
        uint32_t total_packets = 0;
        uint32_t total_bytes = 0;
        uint32_t total_frames = 0;
        uint32_t dropped_frames = 0;
        uint32_t frames_this_second = 0;
        uint32_t bytes_this_second = 0;
        uint64_t last_stats_time = 0;
    } stats_;
    std::mutex stats_mutex_;

    // Memory held by incomplete frames (payload plus bookkeeping), and the frames in
    // the order they were created, oldest first.
    size_t pending_bytes_ = 0;
    std::map<uint64_t, uint32_t> arrival_order_;
    uint64_t next_arrival_ = 0;

    // Chunk entries of completed frames (map node and byte buffer), kept for the chunks
    // of the next frames: allocating both afresh for every datagram costs more than the
    // rest of the intake. Bounded in bytes.
    std::vector<FrameBuffer::ChunkNode> spare_chunks_;
    size_t spare_chunk_bytes_ = 0;

    Clock clock_;
    class DatagramBatch;
    std::unique_ptr<DatagramBatch> batch_;
    // Carries the read loop on after the event loop had a turn (see on_udp_read_ready),
    // and when it last did so.
    QTimer *resume_timer_ = nullptr;
    std::chrono::steady_clock::time_point last_timer_turn_;
    // The one-second timer; the receiver is its parent and owner.
    QTimer *sweep_timer_ = nullptr;
};

#endif // VARELON_GROUNDRECEIVER_H
