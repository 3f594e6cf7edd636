#ifndef VARELON_GROUNDRECEIVER_H
#define VARELON_GROUNDRECEIVER_H

#include "FrameBuffer.h"
#include "FrameTable.h"
#include "LogThrottle.h"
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

    void process_packet(const uint8_t *data, size_t len, SenderId sender);
    void on_frame_complete(FrameBuffer &frame);
    bool from_current_source(const FrameBuffer &frame);
    void handle_complete_frame(const FrameBuffer &frame);
    QImage decode_jpeg(const std::vector<uint8_t> &data);
    QImage decode_yuyv(const std::vector<uint8_t> &yuyv_data, int width, int height);
    void cleanup_timeout_frames();
    void count_dropped(uint32_t frames);
    void rearm_notifier();
    uint64_t now_ms() const { return clock_(); }

    uint16_t listen_port_;
    std::unique_ptr<QUdpSocket> udp_socket_;
    QThread worker_thread_;
    FrameTable frame_buffers_;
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

    // The sender whose frames the window shows, and when it last delivered one: while
    // it keeps delivering, complete frames of any other sender are set aside.
    SenderId source_ = 0;
    bool has_source_ = false;
    uint64_t source_seen_ms_ = 0;

    // Warnings that a flood could write for every datagram or frame, each kind bounded
    // per second.
    LogThrottle short_log_;
    LogThrottle magic_log_;
    LogThrottle index_log_;
    LogThrottle length_log_;
    LogThrottle other_source_log_;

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
