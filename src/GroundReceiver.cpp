#include "GroundReceiver.h"
#include "JpegScans.h"
#include "LogText.h"
#include "PlainJpeg.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QTimer>
#include <QVarLengthArray>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <type_traits>

namespace {

// Datagrams fetched by one recvmmsg call.
constexpr unsigned int DATAGRAMS_PER_BATCH = 64;
// Time the read loop may spend on batches before the event loop gets a turn, so that
// repaints and timers keep running under a flood (see on_udp_read_ready). Longer than
// one batch: every turn of the event loop costs three more system calls.
constexpr std::chrono::milliseconds READ_SLICE{4};
// Largest UDP payload over IPv4; every receive buffer holds a whole datagram.
constexpr size_t MAX_DATAGRAM_SIZE = 65536;
// Kernel receive buffer asked for: a platform sends each frame as one burst, and a
// 1080p YUYV frame is about 2,900 datagrams (some 7 MB of kernel buffer space), far
// more than the usual 208 KB default holds while the event loop is busy.
constexpr int SOCKET_RECEIVE_BUFFER = 16 * 1024 * 1024;

// SO_RCVBUFFORCE passes the system's rmem_max where the process may (as root);
// elsewhere SO_RCVBUF gets as much as rmem_max allows.
void enlarge_receive_buffer(int fd)
{
    const int size = SOCKET_RECEIVE_BUFFER;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Lines per second for each kind of warning a flood could write for every datagram.
constexpr uint32_t WARNING_LINES_PER_SECOND = 20;

// How long the sender on display may pause before another sender's frames are shown.
constexpr uint64_t SOURCE_HOLD_MS = 2000;

uint64_t wall_clock_ms()
{
    return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

struct YuyvSize {
    size_t bytes;
    int width;
    int height;
};

constexpr std::array<YuyvSize, 3> YUYV_SIZES{{
    {614400, 640, 480},
    {1843200, 1280, 720},
    {4147200, 1920, 1080},
}};

} // namespace

// ---------------------------------------------------------------------------
// Receive buffers for batched reads: one recvmmsg call fetches up to a batch of
// datagrams instead of three system calls per datagram.

class GroundReceiver::DatagramBatch {
public:
    DatagramBatch()
        : storage_(DATAGRAMS_PER_BATCH * MAX_DATAGRAM_SIZE)
    {
        for (unsigned int i = 0; i < DATAGRAMS_PER_BATCH; ++i) {
            iov_[i].iov_base = storage_.data() + i * MAX_DATAGRAM_SIZE;
            iov_[i].iov_len = MAX_DATAGRAM_SIZE;
        }
    }

    // Reads up to max_count pending datagrams without blocking; returns how many.
    unsigned int receive(int fd, unsigned int max_count)
    {
        for (unsigned int i = 0; i < max_count; ++i) {
            std::memset(&headers_[i], 0, sizeof headers_[i]);
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
            headers_[i].msg_hdr.msg_name = &senders_[i];
            headers_[i].msg_hdr.msg_namelen = sizeof senders_[i];
        }
        const int n = ::recvmmsg(fd, headers_.data(), max_count, MSG_DONTWAIT, nullptr);
        return n > 0 ? unsigned(n) : 0;
    }

    const uint8_t *data(unsigned int i) const { return storage_.data() + i * MAX_DATAGRAM_SIZE; }
    size_t size(unsigned int i) const { return headers_[i].msg_len; }
    SenderId sender(unsigned int i) const
    {
        return make_sender_id(ntohl(senders_[i].sin_addr.s_addr), ntohs(senders_[i].sin_port));
    }
    uint8_t *spare() { return storage_.data(); }

private:
    std::vector<uint8_t> storage_;
    std::array<iovec, DATAGRAMS_PER_BATCH> iov_{};
    std::array<mmsghdr, DATAGRAMS_PER_BATCH> headers_{};
    std::array<sockaddr_in, DATAGRAMS_PER_BATCH> senders_{};
};

// ---------------------------------------------------------------------------
// Lifecycle

GroundReceiver::GroundReceiver(QObject *parent, uint16_t port)
    : QObject(parent)
    , listen_port_(port)
    , frame_buffers_([this](FrameBuffer &frame) { on_frame_complete(frame); })
    , short_log_(WARNING_LINES_PER_SECOND)
    , magic_log_(WARNING_LINES_PER_SECOND)
    , index_log_(WARNING_LINES_PER_SECOND)
    , length_log_(WARNING_LINES_PER_SECOND)
    , other_source_log_(WARNING_LINES_PER_SECOND)
    , clock_(wall_clock_ms)
{
    udp_socket_ = std::make_unique<QUdpSocket>(this);
    connect(udp_socket_.get(), &QUdpSocket::readyRead, this, &GroundReceiver::on_udp_read_ready);

    resume_timer_ = new QTimer(this);
    resume_timer_->setSingleShot(true);
    resume_timer_->setInterval(0);
    connect(resume_timer_, &QTimer::timeout, this, [this] {
        last_timer_turn_ = std::chrono::steady_clock::now();
        on_udp_read_ready();
    });

    sweep_timer_ = new QTimer(this);
    // A coarse timer may fire up to 5% early; the statistics report wants its ticks a
    // second apart.
    sweep_timer_->setTimerType(Qt::PreciseTimer);
    connect(sweep_timer_, &QTimer::timeout, this, &GroundReceiver::on_cleanup_timeout);
    sweep_timer_->start(1000);

    stats_.last_stats_time = now_ms();
}

GroundReceiver::~GroundReceiver()
{
    stop();
}

void GroundReceiver::start()
{
    if (udp_socket_->bind(QHostAddress::AnyIPv4, listen_port_)) {
        enlarge_receive_buffer(int(udp_socket_->socketDescriptor()));
        if (!batch_)
            batch_ = std::make_unique<DatagramBatch>();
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

// Batches follow one another while datagrams keep coming, for one time slice at most.
// Then, or as soon as the one-second timer is due, the event loop gets a turn and the
// loop carries on from a zero timer with Qt's read notifier left off. That is for Qt's
// GLib event loop, which fires timers again only once a turn finds nothing else to do:
// carrying on from a posted event, or from a notifier that is ready again at once, would
// hold back every timer for as long as a flood lasts. For the same reason a drained
// socket re-arms the notifier only if the timers had a turn within the last slice. The
// one-second timer must not come late: its statistics report covers the time since the
// last tick, and a tick held back by a flood would carry more than a second's counts.
void GroundReceiver::on_udp_read_ready()
{
    const auto slice_end = std::chrono::steady_clock::now() + READ_SLICE;
    while (udp_socket_->state() == QAbstractSocket::BoundState) {
        const unsigned int count = batch_->receive(int(udp_socket_->socketDescriptor()), DATAGRAMS_PER_BATCH);
        for (unsigned int i = 0; i < count; ++i)
            process_packet(batch_->data(i), batch_->size(i), batch_->sender(i));
        const auto now = std::chrono::steady_clock::now();
        const bool drained = count < DATAGRAMS_PER_BATCH;
        if (drained && now - last_timer_turn_ < READ_SLICE) {
            rearm_notifier();
            return;
        }
        if (drained || now >= slice_end || sweep_timer_->remainingTime() == 0) {
            resume_timer_->start();
            return;
        }
    }
}

// Qt switches the socket's read notifier off on every notification and on again only
// through its own read call, so a drained batch ends with one such call. A datagram
// that arrived since the batch is read by it and processed like any other.
void GroundReceiver::rearm_notifier()
{
    if (udp_socket_->state() != QAbstractSocket::BoundState)
        return;
    QHostAddress address;
    quint16 port = 0;
    const qint64 n =
        udp_socket_->readDatagram(reinterpret_cast<char *>(batch_->spare()), MAX_DATAGRAM_SIZE, &address, &port);
    if (n >= 0)
        process_packet(batch_->spare(), size_t(n), make_sender_id(address.toIPv4Address(), port));
}

void GroundReceiver::process_packet(const uint8_t *data, size_t len, SenderId sender)
{
    if (len < PacketHeader::size()) {
        static uint32_t error_count = 0;
        if (++error_count % 100 == 0 && short_log_.admit())
            qWarning() << "收到过小的数据包:" << len << "字节，需要至少" << PacketHeader::size() << "字节";
        return;
    }
    PacketHeader header;
    std::memcpy(&header, data, sizeof header);

    if (!isValidPacket(header)) {
        static uint32_t error_count = 0;
        if (++error_count % 100 == 0 && magic_log_.admit())
            qWarning() << "收到无效魔数的数据包，魔数:" << QString::number(header.magic, 16) << "期望: 0xAA55";
        return;
    }
    if (header.chunk_index >= header.total_chunks) {
        if (index_log_.admit())
            qWarning() << "帧" << header.frame_id << "分片索引无效:" << header.chunk_index << ">=" << header.total_chunks;
        return;
    }
    const size_t payload_size = header.data_len;
    if (len != PacketHeader::size() + payload_size) {
        if (length_log_.admit())
            qWarning() << "帧" << header.frame_id << "分片" << header.chunk_index << "包大小不匹配: 期望"
                       << PacketHeader::size() + payload_size << "实际" << len;
        return;
    }

    {
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.total_packets += 1;
        stats_.total_bytes += uint32_t(len);
        stats_.bytes_this_second += uint32_t(len);
    }

    std::lock_guard<std::mutex> lock(frame_buffers_mutex_);
    count_dropped(frame_buffers_.add(sender, header, data + PacketHeader::size(), now_ms()));
}

void GroundReceiver::count_dropped(uint32_t frames)
{
    if (frames == 0)
        return;
    std::lock_guard<std::mutex> stats_lock(stats_mutex_);
    stats_.dropped_frames += frames;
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
    const uint32_t id = frame.frame_id;
    DEBUG_LINE << u"帧" << id << u"开始合并，总分片数:" << frame.total_chunks << u"已接收分片数:" << frame.chunks.size();

    if (frame.chunks.size() != frame.total_chunks) {
        qWarning() << "帧" << id << "分片数量不匹配:" << frame.chunks.size() << "!=" << frame.total_chunks
                   << "，跳过处理";
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.dropped_frames += 1;
        return;
    }
    // One walk of the ordered map: `next` is the first stored index not below i.
    QString missing_chunks;
    auto next = frame.chunks.begin();
    for (uint16_t i = 0; i < frame.total_chunks; ++i) {
        if (next != frame.chunks.end() && next->first == i)
            ++next;
        else
            missing_chunks += QString::number(i) + QLatin1Char(' ');
    }
    if (!missing_chunks.isEmpty()) {
        qWarning() << "帧" << id << "缺少分片:" << missing_chunks << "，跳过处理";
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.dropped_frames += 1;
        return;
    }
    for (uint16_t i = 0; i < std::min<uint16_t>(frame.total_chunks, 5); ++i)
        DEBUG_LINE << u"帧" << id << u"分片" << i << u"大小:" << frame.chunks.at(i).size();

    const std::vector<uint8_t> jpeg_data = frame.merge();
    if (jpeg_data.empty()) {
        qWarning() << "帧" << id << "合并后数据为空";
        return;
    }
    const size_t size = jpeg_data.size();
    DEBUG_LINE << u"帧" << id << u"合并后数据大小:" << size;
    DEBUG_LINE << u"前16字节(hex):" << spaced_hex(jpeg_data.data(), size, 16);

    const bool has_jpeg_header = size >= 2 && jpeg_data[0] == 0xFF && jpeg_data[1] == 0xD8;
    QImage image;
    if (has_jpeg_header) {
        image = decode_jpeg(jpeg_data);
    } else {
        int width = 0;
        int height = 0;
        for (const YuyvSize &candidate : YUYV_SIZES) {
            if (candidate.bytes == size) {
                width = candidate.width;
                height = candidate.height;
                break;
            }
        }
        if (width == 0) {
            const int estimated_size = int(std::sqrt(double(size / 2)));
            const YuyvSize &guess = estimated_size >= 1000 ? YUYV_SIZES[2]
                                    : estimated_size >= 700 ? YUYV_SIZES[1]
                                                            : YUYV_SIZES[0];
            width = guess.width;
            height = guess.height;
            qDebug() << "帧" << id << "无法确定分辨率，使用估算值:" << width << "x" << height;
        }
        DEBUG_LINE << u"帧" << id << u"检测到YUYV格式，数据大小:" << size << u"分辨率:" << width << u"x" << height;
        image = decode_yuyv(jpeg_data, width, height);
        if (image.isNull()) {
            qDebug() << "帧" << id << "YUYV转换失败，尝试作为JPEG解码";
            image = decode_jpeg(jpeg_data);
        }
    }

    if (image.isNull()) {
        qWarning() << "帧" << id << "所有解码方式都失败，数据大小:" << size << "前16字节:"
                   << compact_hex(jpeg_data.data(), size, 16);
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.dropped_frames += 1;
        return;
    }

    {
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.total_frames += 1;
        stats_.frames_this_second += 1;
        last_complete_frame_id_ = id;
    }
    if (has_source_ && frame.sender != source_)
        qInfo() << "视频源切换:" << sender_text(source_) << "->" << sender_text(frame.sender);
    source_ = frame.sender;
    has_source_ = true;
    source_seen_ms_ = now_ms();
    qDebug() << "帧" << id << "解码成功，图像大小:" << image.width() << "x" << image.height() << "格式:"
             << image.format() << "准备发出frameDecoded信号";
    emit frameDecoded(image, frame.lat, frame.lon, frame.alt);
    DEBUG_LINE << u"frameDecoded信号已发出";
}

// ---------------------------------------------------------------------------
// Decoders

QImage GroundReceiver::decode_jpeg(const std::vector<uint8_t> &data)
{
    if (data.empty()) {
        qWarning() << "JPEG解码：数据为空";
        return QImage();
    }
    const size_t scans = count_jpeg_scans(data.data(), data.size(), MAX_JPEG_SCANS);
    if (scans > MAX_JPEG_SCANS) {
        qWarning() << "JPEG解码：扫描段过多，拒绝解码，上限:" << MAX_JPEG_SCANS << "数据大小:" << data.size();
        return QImage();
    }
    QImage image = decode_plain_jpeg(data.data(), data.size());
    if (!image.isNull())
        return image;
    // A view, not a copy: the payload outlives both loads, and the image never refers
    // back to it once decoded.
    const QByteArray jpeg_bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
    bool success = image.loadFromData(jpeg_bytes, "JPEG");
    if (!success)
        success = image.loadFromData(jpeg_bytes);
    if (!success)
        qWarning() << "JPEG解码失败，数据大小:" << data.size() << "前8字节:" << jpeg_bytes.left(8).toHex();
    return image;
}

QImage GroundReceiver::decode_yuyv(const std::vector<uint8_t> &yuyv_data, int width, int height)
{
    if (yuyv_data.empty() || width <= 0 || height <= 0) {
        qWarning() << "YUYV解码：参数无效，数据大小:" << yuyv_data.size() << "分辨率:" << width << "x" << height;
        return QImage();
    }
    const size_t expected_size = size_t(width) * size_t(height) * 2;
    if (yuyv_data.size() != expected_size) {
        qWarning() << "YUYV数据大小不匹配：期望" << expected_size << "实际" << yuyv_data.size();
        return QImage();
    }
    try {
        const cv::Mat yuyv_mat(height, width, CV_8UC2, const_cast<uint8_t *>(yuyv_data.data()));
        // The conversion allocates its own matrix: handing it the image's pixels instead
        // lets it write past their rows for odd widths (it converts pixel pairs).
        cv::Mat rgb_mat;
        cv::cvtColor(yuyv_mat, rgb_mat, cv::COLOR_YUV2RGB_YUYV);
        if (rgb_mat.empty()) {
            qWarning() << "OpenCV YUYV转换失败";
            return QImage();
        }
        const QImage view(rgb_mat.data, rgb_mat.cols, rgb_mat.rows, qsizetype(rgb_mat.step), QImage::Format_RGB888);
        return view.copy();
    } catch (const cv::Exception &e) {
        qWarning() << "OpenCV YUYV转换异常:" << e.what();
        return QImage();
    }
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

    stats_.dropped_frames += frame_buffers_.sweep(sweep_ms);
    short_log_.end_period(QtWarningMsg, "收到过小的数据包");
    magic_log_.end_period(QtWarningMsg, "收到无效魔数的数据包");
    index_log_.end_period(QtWarningMsg, "分片索引无效");
    length_log_.end_period(QtWarningMsg, "包大小不匹配");
    other_source_log_.end_period(QtDebugMsg, "来自另一发送端的帧");

    // The timer keeps its cadence: the tick after a late one comes early by as much. A
    // tick that is a little early still reports, or the next report would carry two
    // seconds' worth of frames as "FPS"; one bunched right behind a late tick (less than
    // STATS_MIN_WINDOW_MS after it) leaves its counts to the next report rather than show
    // a fraction of a second as a rate. Counts are never scaled by the window's length.
    constexpr uint64_t STATS_MIN_WINDOW_MS = 900;
    const uint64_t current_time = now_ms();
    if (current_time - stats_.last_stats_time >= STATS_MIN_WINDOW_MS) {
        const int fps = int(stats_.frames_this_second);
        const int kbs = int(stats_.bytes_this_second >> 10);
        emit statsUpdated(fps, kbs);
        stats_.frames_this_second = 0;
        stats_.bytes_this_second = 0;
        stats_.last_stats_time = current_time;
    }
}
