#ifndef VARELON_GROUNDRECEIVER_H
#define VARELON_GROUNDRECEIVER_H

#include "ChunkCheck.h"
#include "DatagramReader.h"
#include "FrameBuffer.h"
#include "FrameTable.h"
#include "LinkStats.h"
#include "LogThrottle.h"
#include "YuyvRows.h"
#include "protocol.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Receives video chunks on UDP, reassembles and decodes frames, reports link statistics.
class GroundReceiver : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<uint64_t()>;

    explicit GroundReceiver(QObject *parent = nullptr, uint16_t port = VIDEO_PORT);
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
    void process_datagrams(const DatagramReader::Datagram *datagrams, size_t count);
    bool process_packet(const DatagramReader::Datagram &datagram, uint64_t now);
    void convert_arrived_rows();
    bool may_take_up(SenderId sender, uint32_t frame_id) const;
    void on_frame_complete(FrameBuffer &frame);
    bool from_current_source(const FrameBuffer &frame);
    void handle_complete_frame(const FrameBuffer &frame);
    void cleanup_timeout_frames();
    void count_dropped(uint32_t frames);
    uint64_t now_ms() const { return clock_(); }

    uint16_t listen_port_;
    std::unique_ptr<QUdpSocket> udp_socket_;
    QThread worker_thread_;
    FrameTable frame_buffers_;
    std::mutex frame_buffers_mutex_;
    uint32_t last_complete_frame_id_ = 0;
    LinkStats stats_;
    std::mutex stats_mutex_;

    // The sender whose frames the window shows, and when it last delivered one: while
    // it keeps delivering, complete frames of any other sender are set aside.
    SenderId source_ = 0;
    bool has_source_ = false;
    uint64_t source_seen_ms_ = 0;

    // The frame of the last chunk filed, and the raw frame of the sender on display that
    // is converted while it arrives.
    SenderId last_filed_sender_ = 0;
    uint32_t last_filed_frame_ = 0;
    YuyvRows early_rows_;

    ChunkCheck chunk_check_;
    LogThrottle other_source_log_;

    Clock clock_;
    // The one-second timer; the receiver is its parent and owner.
    QTimer *sweep_timer_ = nullptr;
    std::unique_ptr<DatagramReader> reader_;
};

#endif // VARELON_GROUNDRECEIVER_H
