#include "GroundReceiver.h"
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

// "ff d8 0a " style preview of the first bytes, as the log lines show payloads.
QString spaced_hex(const uint8_t *data, size_t len, size_t max_bytes)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    const size_t n = std::min(len, max_bytes);
    text.reserve(int(n * 3));
    for (size_t i = 0; i < n; ++i) {
        text += QLatin1Char(digits[data[i] >> 4]);
        text += QLatin1Char(digits[data[i] & 0x0f]);
        text += QLatin1Char(' ');
    }
    return text;
}

// Chunk indices in decimal, each followed by one space ("0 1 5 "), as the log lines list
// them; written straight into one buffer, because a frame of a few thousand chunks lists
// every one of them.
class IndexList {
public:
    explicit IndexList(size_t capacity) : text_(capacity * 6, '\0') {}

    void add(uint16_t index)
    {
        end_ = std::to_chars(text_.data() + end_, text_.data() + text_.size(), index).ptr - text_.data();
        text_[end_++] = ' ';
    }
    QString text() const { return QString::fromLatin1(text_.data(), qsizetype(end_)); }

private:
    std::string text_;
    size_t end_ = 0;
};

// A debug line laid out as QDebug lays it out (items separated by one space, text objects
// in double quotes) and handed to the message handler the way QDebug hands it over. The
// intake writes such a line for every tenth datagram and a dozen per frame, and QDebug's
// text stream costs several times the formatting itself. Quoted items must be plain
// ASCII without quotes or backslashes (hex digits, indices, spaces), which QDebug writes
// unescaped.
class DebugLine {
public:
    DebugLine(const char *file, int line, const char *function) : file_(file), line_(line), function_(function) {}
    ~DebugLine()
    {
        const QString message(reinterpret_cast<const QChar *>(text_.constData()), text_.size());
        qt_message_output(QtDebugMsg, QMessageLogContext(file_, line_, function_, "default"), message);
    }
    DebugLine(const DebugLine &) = delete;
    DebugLine &operator=(const DebugLine &) = delete;

    DebugLine &operator<<(const char16_t *literal)
    {
        separate();
        text_.append(literal, qsizetype(std::char_traits<char16_t>::length(literal)));
        return *this;
    }
    DebugLine &operator<<(const QString &text)
    {
        separate();
        text_.append(u'"');
        text_.append(reinterpret_cast<const char16_t *>(text.constData()), text.size());
        text_.append(u'"');
        return *this;
    }
    template <typename Integer, std::enable_if_t<std::is_integral_v<Integer> && (sizeof(Integer) > 1), int> = 0>
    DebugLine &operator<<(Integer value)
    {
        separate();
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        for (const char *digit = digits; digit != end; ++digit)
            text_.append(char16_t(*digit));
        return *this;
    }

private:
    void separate()
    {
        if (!first_)
            text_.append(u' ');
        first_ = false;
    }

    const char *file_;
    int line_;
    const char *function_;
    // Built on the stack; the message string is made once, when the line is complete.
    QVarLengthArray<char16_t, 192> text_;
    bool first_ = true;
};

// Where qDebug() would record the call site (nothing in release builds, as for qDebug).
#define DEBUG_LINE DebugLine(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)

QByteArray compact_hex(const uint8_t *data, size_t len, size_t max_bytes)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min(len, max_bytes))).toHex();
}

// SO_RCVBUFFORCE passes the system's rmem_max where the process may (as root);
// elsewhere SO_RCVBUF gets as much as rmem_max allows.
void enlarge_receive_buffer(int fd)
{
    const int size = SOCKET_RECEIVE_BUFFER;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Spare chunk buffers kept between frames: a 1080p YUYV frame's worth, and a little more.
constexpr size_t MAX_SPARE_CHUNK_BYTES = 8 * 1024 * 1024;

// What one stored chunk costs beyond its payload (map node, vector, allocator
// rounding), so that floods of tiny chunks are bounded as well as large ones.
constexpr size_t CHUNK_OVERHEAD_BYTES = 96;

size_t held_bytes(const FrameBuffer &buffer)
{
    return buffer.payload_bytes + buffer.chunks.size() * CHUNK_OVERHEAD_BYTES;
}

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
// FrameBuffer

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
        }
        const int n = ::recvmmsg(fd, headers_.data(), max_count, MSG_DONTWAIT, nullptr);
        return n > 0 ? unsigned(n) : 0;
    }

    const uint8_t *data(unsigned int i) const { return storage_.data() + i * MAX_DATAGRAM_SIZE; }
    size_t size(unsigned int i) const { return headers_[i].msg_len; }
    uint8_t *spare() { return storage_.data(); }

private:
    std::vector<uint8_t> storage_;
    std::array<iovec, DATAGRAMS_PER_BATCH> iov_{};
    std::array<mmsghdr, DATAGRAMS_PER_BATCH> headers_{};
};

// ---------------------------------------------------------------------------
// Lifecycle

GroundReceiver::GroundReceiver(QObject *parent, uint16_t port)
    : QObject(parent)
    , listen_port_(port)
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
// one-second timer must not come late: a late tick makes the next one come less than
// 1000 ms after its report, and that one reports nothing.
void GroundReceiver::on_udp_read_ready()
{
    const auto slice_end = std::chrono::steady_clock::now() + READ_SLICE;
    while (udp_socket_->state() == QAbstractSocket::BoundState) {
        const unsigned int count = batch_->receive(int(udp_socket_->socketDescriptor()), DATAGRAMS_PER_BATCH);
        for (unsigned int i = 0; i < count; ++i)
            process_packet(batch_->data(i), batch_->size(i));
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
    const qint64 n = udp_socket_->readDatagram(reinterpret_cast<char *>(batch_->spare()), MAX_DATAGRAM_SIZE);
    if (n >= 0)
        process_packet(batch_->spare(), size_t(n));
}

void GroundReceiver::process_packet(const uint8_t *data, size_t len)
{
    if (len < PacketHeader::size()) {
        static int error_count = 0;
        if (++error_count % 100 == 0)
            qWarning() << "收到过小的数据包:" << len << "字节，需要至少" << PacketHeader::size() << "字节";
        return;
    }
    PacketHeader header;
    std::memcpy(&header, data, sizeof header);

    if (!isValidPacket(header)) {
        static int error_count = 0;
        if (++error_count % 100 == 0)
            qWarning() << "收到无效魔数的数据包，魔数:" << QString::number(header.magic, 16) << "期望: 0xAA55";
        return;
    }
    if (header.chunk_index >= header.total_chunks) {
        qWarning() << "帧" << header.frame_id << "分片索引无效:" << header.chunk_index << ">=" << header.total_chunks;
        return;
    }
    const size_t payload_size = header.data_len;
    if (len != PacketHeader::size() + payload_size) {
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
    auto it = find_or_create_frame(header);
    const uint8_t *payload = data + PacketHeader::size();
    const size_t cost = payload_size + CHUNK_OVERHEAD_BYTES;
    const uint16_t chunk_index = header.chunk_index; // aligned copy: map lookups take references
    // Room is made only for a new chunk, and only over the cap is there any to make: the
    // lookup for a duplicate is left to add_chunk otherwise (a duplicate's spare entry
    // is simply freed).
    if (pending_bytes_ + cost > MAX_PENDING_FRAME_BYTES && it->second.chunks.count(chunk_index) == 0)
        it = make_room(it, header, cost);
    if (it->second.add_chunk(chunk_index, payload, payload_size, take_spare_chunk())) {
        pending_bytes_ += cost;
        if (header.chunk_index == 0 && payload_size >= 2)
            DEBUG_LINE << u"帧" << header.frame_id << u"分片0前8字节:" << spaced_hex(payload, payload_size, 8)
                     << u"期望JPEG头: ff d8";
    } else {
        DEBUG_LINE << u"帧" << header.frame_id << u"分片" << header.chunk_index << u"已存在，忽略重复包";
    }
    check_completion(it);
}

GroundReceiver::FrameTable::iterator GroundReceiver::find_or_create_frame(const PacketHeader &header)
{
    const uint32_t frame_id = header.frame_id; // aligned copy: map lookups take references
    auto it = frame_buffers_.find(frame_id);
    if (it != frame_buffers_.end())
        return it;
    FrameBuffer buffer;
    buffer.frame_id = header.frame_id;
    buffer.total_chunks = header.total_chunks;
    buffer.timestamp = header.timestamp;
    buffer.lat = header.lat;
    buffer.lon = header.lon;
    buffer.alt = header.alt;
    buffer.receive_time_ms = now_ms();
    buffer.arrival = next_arrival_++;
    arrival_order_.emplace(buffer.arrival, frame_id);
    return frame_buffers_.emplace(frame_id, std::move(buffer)).first;
}

// Discards the oldest incomplete frames until a new chunk of `cost` bytes fits under
// the memory cap. The chunk's own frame may be among them; it then starts afresh, as a
// chunk arriving after a sweep would.
GroundReceiver::FrameTable::iterator GroundReceiver::make_room(FrameTable::iterator current,
                                                               const PacketHeader &header, size_t cost)
{
    bool current_discarded = false;
    while (pending_bytes_ + cost > MAX_PENDING_FRAME_BYTES && !arrival_order_.empty()) {
        const uint32_t oldest = arrival_order_.begin()->second;
        static int discard_count = 0;
        if (++discard_count % 100 == 0)
            qWarning() << "帧" << oldest << "已丢弃：未完成帧占用内存超过上限" << MAX_PENDING_FRAME_BYTES << "字节";
        current_discarded = current_discarded || oldest == header.frame_id;
        erase_frame(frame_buffers_.find(oldest));
        std::lock_guard<std::mutex> stats_lock(stats_mutex_);
        stats_.dropped_frames += 1;
    }
    return current_discarded ? find_or_create_frame(header) : current;
}

void GroundReceiver::release(const FrameBuffer &buffer)
{
    pending_bytes_ -= held_bytes(buffer);
    arrival_order_.erase(buffer.arrival);
}

GroundReceiver::FrameTable::iterator GroundReceiver::erase_frame(FrameTable::iterator it)
{
    release(it->second);
    return frame_buffers_.erase(it);
}

// Runs after every accepted datagram, duplicates included. The three completion values
// are kept up to date by the buffer, so this costs the same for any frame size.
void GroundReceiver::check_completion(FrameTable::iterator it)
{
    const FrameBuffer &buffer = it->second;
    const size_t stored = buffer.chunks.size();
    const bool is_complete_check = buffer.has_every_index();
    const bool has_all_chunks = stored == buffer.total_chunks;
    const bool has_first_chunk = !buffer.chunks.empty() && buffer.chunks.begin()->first == 0;

    if (is_complete_check && has_all_chunks && has_first_chunk) {
        release(it->second);
        FrameBuffer complete_frame = std::move(it->second);
        frame_buffers_.erase(it);
        handle_complete_frame(complete_frame);
        recycle_chunks(complete_frame);
        return;
    }

    if (is_complete_check) {
        qWarning() << "帧" << buffer.frame_id << "is_complete()检查不一致:"
                   << "is_complete()=" << is_complete_check << "chunks.size()=" << stored
                   << "total_chunks=" << buffer.total_chunks << "has_first_chunk=" << has_first_chunk;
        // Every index below total_chunks is present here, so nothing is missing.
        qWarning() << "缺少的分片:" << QString();
    }
    if (stored % 10 == 0 || stored == size_t(buffer.total_chunks) - 1)
        DEBUG_LINE << u"帧" << buffer.frame_id << u"接收进度:" << stored << u"/" << buffer.total_chunks << u"缺少分片:"
                 << int(buffer.total_chunks) - int(stored);
}

FrameBuffer::ChunkNode GroundReceiver::take_spare_chunk()
{
    if (spare_chunks_.empty())
        return {};
    FrameBuffer::ChunkNode node = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
    spare_chunk_bytes_ -= node.mapped().capacity();
    return node;
}

// Keeps the frame's chunk entries while the spares stay under MAX_SPARE_CHUNK_BYTES
// (the rest are freed with the frame). A reused buffer may be larger than the chunk it
// then holds; the spares bound that excess too.
void GroundReceiver::recycle_chunks(FrameBuffer &frame)
{
    while (!frame.chunks.empty()) {
        const size_t bytes = frame.chunks.begin()->second.capacity();
        if (spare_chunk_bytes_ + bytes > MAX_SPARE_CHUNK_BYTES)
            return;
        spare_chunk_bytes_ += bytes;
        spare_chunks_.push_back(frame.chunks.extract(frame.chunks.begin()));
    }
}

// ---------------------------------------------------------------------------
// Completion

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

    uint32_t timeout_count = 0;
    for (auto it = frame_buffers_.begin(); it != frame_buffers_.end();) {
        const FrameBuffer &buffer = it->second;
        if (sweep_ms - buffer.receive_time_ms > FRAME_TIMEOUT_MS) {
            qDebug() << "帧" << buffer.frame_id << "超时，已接收分片:" << buffer.chunks.size() << "/"
                     << buffer.total_chunks;
            it = erase_frame(it);
            ++timeout_count;
            ++stats_.dropped_frames;
        } else {
            ++it;
        }
    }
    if (timeout_count != 0)
        qDebug() << "清理了" << timeout_count << "个超时帧";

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
