#include "GroundReceiver.h"
#include "FrameDecoder.h"
#include "LogText.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <iostream>

namespace {

// Lines per second about frames of another sender than the one on display.
constexpr uint32_t OTHER_SOURCE_LINES_PER_SECOND = 20;

// How long the sender on display may pause before another sender's frames are shown.
constexpr uint64_t SOURCE_HOLD_MS = 2000;

uint64_t wall_clock_ms()
{
    return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle

GroundReceiver::GroundReceiver(QObject *parent, uint16_t port)
    : QObject(parent)
    , listen_port_(port)
    , frame_buffers_([this](FrameBuffer &frame) { on_frame_complete(frame); })
    , other_source_log_(OTHER_SOURCE_LINES_PER_SECOND)
    , clock_(wall_clock_ms)
{
    udp_socket_ = std::make_unique<QUdpSocket>(this);
    connect(udp_socket_.get(), &QUdpSocket::readyRead, this, &GroundReceiver::on_udp_read_ready);

    sweep_timer_ = new QTimer(this);
    // A coarse timer may fire up to 5% early; the statistics report wants its ticks a
    // second apart.
    sweep_timer_->setTimerType(Qt::PreciseTimer);
    connect(sweep_timer_, &QTimer::timeout, this, &GroundReceiver::on_cleanup_timeout);
    sweep_timer_->start(1000);
    reader_ = std::make_unique<DatagramReader>(
        *udp_socket_, *sweep_timer_,
        [this](const DatagramReader::Datagram *datagrams, size_t count) { process_datagrams(datagrams, count); });

    stats_.last_stats_time = now_ms();
}

GroundReceiver::~GroundReceiver()
{
    stop();
}

void GroundReceiver::start()
{
    if (udp_socket_->bind(QHostAddress::AnyIPv4, listen_port_)) {
        reader_->prepare();
        std::cout << "✓ UDP 接收器已启动，监听端口: " << listen_port_ << std::endl;
        return;
    }
    emit error(QStringLiteral("无法绑定 UDP 端口 %1: %2").arg(listen_port_).arg(udp_socket_->errorString()));
}

void GroundReceiver::stop()
{
    if (udp_socket_)
        udp_socket_->close();
}

// A bound UDP socket is not "open" in QIODevice's sense (Qt opens it only on connect),
// so the bound state is what tells whether datagrams can arrive.
bool GroundReceiver::is_running() const
{
    return udp_socket_ && udp_socket_->state() == QAbstractSocket::BoundState;
}

void GroundReceiver::set_clock(Clock clock)
{
    clock_ = std::move(clock);
    stats_.last_stats_time = now_ms();
}

// ---------------------------------------------------------------------------
// Intake

void GroundReceiver::on_udp_read_ready()
{
    reader_->read();
}

// The datagrams of one read arrived together: they are filed at one reading of the clock
// (their arrival time) and under one turn of each lock, which would otherwise cost about
// as much as filing the chunk itself. The statistics take the batch's counts at its end;
// only the one-second report reads them.
void GroundReceiver::process_datagrams(const DatagramReader::Datagram *datagrams, size_t count)
{
    const uint64_t now = now_ms();
    uint32_t packets = 0;
    uint32_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(frame_buffers_mutex_);
        for (size_t i = 0; i < count; ++i) {
            if (process_packet(datagrams[i], now)) {
                ++packets;
                bytes += uint32_t(datagrams[i].len);
            }
        }
        convert_arrived_rows();
    }
    std::lock_guard<std::mutex> stats_lock(stats_mutex_);
    stats_.count_datagrams(packets, bytes);
}

// Returns whether the datagram passed the checks.
bool GroundReceiver::process_packet(const DatagramReader::Datagram &datagram, uint64_t now)
{
    PacketHeader header;
    if (!chunk_check_.passes(datagram.data, datagram.len, header))
        return false;
    count_dropped(frame_buffers_.add(datagram.sender, header, datagram.data + PacketHeader::size(), now));
    last_filed_sender_ = datagram.sender;
    last_filed_frame_ = header.frame_id;
    return true;
}

// A raw frame of the sender on display is converted while it arrives, a band of rows after
// each read: when its last chunk comes, the decode has only the rows still open left.
// Frames of other senders, and any frame before one is on display, are decoded whole
// when complete.
void GroundReceiver::convert_arrived_rows()
{
    if (!has_source_ || last_filed_sender_ != source_)
        return;
    const FrameBuffer *frame = frame_buffers_.open_frame(source_, last_filed_frame_);
    if (frame == nullptr)
        return;
    if (!early_rows_.is_of(source_, last_filed_frame_)) {
        if (!may_take_up(source_, last_filed_frame_))
            return;
        early_rows_.take_up(*frame);
        if (!early_rows_.in_hand())
            return;
    }
    early_rows_.advance(*frame);
}

// A frame in hand stays in hand until it is decoded or discarded, or a newer frame of its
// sender comes: frames that take turns would otherwise be converted from the start again
// and again.
bool GroundReceiver::may_take_up(SenderId sender, uint32_t frame_id) const
{
    if (!early_rows_.in_hand() || early_rows_.sender() != sender)
        return true;
    return frame_buffers_.open_frame(sender, early_rows_.frame_id()) == nullptr
           || int32_t(frame_id - early_rows_.frame_id()) > 0;
}

void GroundReceiver::count_dropped(uint32_t frames)
{
    if (frames == 0)
        return;
    std::lock_guard<std::mutex> stats_lock(stats_mutex_);
    stats_.count_dropped(frames);
}

// ---------------------------------------------------------------------------
// Completion

void GroundReceiver::on_frame_complete(FrameBuffer &frame)
{
    if (from_current_source(frame)) {
        handle_complete_frame(frame);
        return;
    }
    if (other_source_log_.admit())
        DEBUG_LINE << u"帧" << frame.frame_id << u"来自另一发送端" << sender_text(frame.sender) << u"当前视频源"
                 << sender_text(source_) << u"已忽略";
    count_dropped(1);
}

// The window shows one platform at a time: the sender of the last frame shown, for as
// long as it keeps sending frames. A second sender on the link, whatever it sends, can
// then neither take the picture over nor slip its frames (and its position) into a
// recording; once the sender on display has been silent for SOURCE_HOLD_MS, the next
// sender to complete a frame takes over.
bool GroundReceiver::from_current_source(const FrameBuffer &frame)
{
    return !has_source_ || frame.sender == source_ || now_ms() - source_seen_ms_ > SOURCE_HOLD_MS;
}

void GroundReceiver::handle_complete_frame(const FrameBuffer &frame)
{
    const DecodedFrame decoded = decode_frame(frame, &early_rows_);
    const QImage &image = decoded.image;
    if (image.isNull()) {
        if (decoded.dropped)
            count_dropped(1);
        return;
    }
    const uint32_t id = frame.frame_id;
    {
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.count_frame();
        last_complete_frame_id_ = id;
    }
    if (has_source_ && frame.sender != source_)
        qInfo() << "视频源切换:" << sender_text(source_) << "->" << sender_text(frame.sender);
    source_ = frame.sender;
    has_source_ = true;
    source_seen_ms_ = now_ms();
    DEBUG_LINE << u"帧" << id << u"解码成功，图像大小:" << image.width() << u"x" << image.height() << u"格式:"
               << image.format() << u"准备发出frameDecoded信号";
    emit frameDecoded(image, frame.lat, frame.lon, frame.alt);
    DEBUG_LINE << u"frameDecoded信号已发出";
}

// ---------------------------------------------------------------------------
// Timeout sweep and statistics

void GroundReceiver::on_cleanup_timeout()
{
    cleanup_timeout_frames();
}

void GroundReceiver::cleanup_timeout_frames()
{
    const uint64_t sweep_ms = now_ms();
    std::lock_guard<std::mutex> lock(frame_buffers_mutex_);

    stats_.count_dropped(frame_buffers_.sweep(sweep_ms));
    chunk_check_.end_period();
    other_source_log_.end_period(QtDebugMsg, "来自另一发送端的帧");

    LinkStats::Report report{};
    if (stats_.take_report(now_ms(), report))
        emit statsUpdated(report.fps, report.kbs);
}
