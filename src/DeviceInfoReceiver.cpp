#include "DeviceInfoReceiver.h"

#include "protocol.h"

#include <QStringDecoder>
#include <QSysInfo>
#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

namespace {

// Time the read loop may spend on answers before the event loop gets a turn, so that the
// window repaints and its timers keep running while answers flood in.
constexpr std::chrono::milliseconds READ_SLICE{4};

// Bytes read of each datagram: an answer's fields; anything after them is ignored anyway.
using Datagram = std::array<char, sizeof(DeviceInfoPacket)>;

// Floats travel as the big-endian integer that holds their bit pattern; NaN and
// infinities pass through untouched, the platform is trusted to send what it measured.
float float_from_wire(uint32_t wire)
{
    const uint32_t bits = ntohl(wire);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Length of the well-formed UTF-8 sequence that starts at `p`, of at most `left` bytes;
// 0 when none starts there (a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF, or a sequence cut short).
size_t utf8_sequence_length(const unsigned char *p, size_t left)
{
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80; // range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (length > left || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

// A text field ends at its first 0 byte; a sender that fills the field sends none,
// so the search never runs past the field's width. Platforms write their names in
// UTF-8 or in Latin-1: every well-formed UTF-8 sequence is read as its character, and
// every other byte as the Latin-1 character of the same number (a lone 0xE9 is é). A
// UTF-8 name cut short by the field's end thus keeps all its whole characters.
QString text_from_wire(const char *field, size_t width)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(field);
    const size_t size = strnlen(field, width);
    // Keeps a byte order mark as the character it is; QString::fromUtf8 would drop it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text;
    size_t run = 0; // start of the well-formed bytes not yet appended
    for (size_t i = 0; i < size;) {
        const size_t length = utf8_sequence_length(bytes + i, size - i);
        if (length > 0) {
            i += length;
            continue;
        }
        text += utf8.decode(QByteArrayView(field + run, qsizetype(i - run)));
        text += QLatin1Char(field[i]);
        run = ++i;
    }
    return text + utf8.decode(QByteArrayView(field + run, qsizetype(size - run)));
}

} // namespace

DeviceInfoReceiver::DeviceInfoReceiver(QObject *parent, uint16_t port)
    : QObject(parent), listen_port_(port)
{
    // Lets the record travel through queued connections and be found by its name.
    qRegisterMetaType<DeviceInfo>();
    resume_timer_ = new QTimer(this);
    resume_timer_->setSingleShot(true);
    resume_timer_->setInterval(0);
    connect(resume_timer_, &QTimer::timeout, this, [this] {
        last_timer_turn_ = std::chrono::steady_clock::now();
        on_udp_read_ready();
    });
}

DeviceInfoReceiver::~DeviceInfoReceiver()
{
    stop();
}

bool DeviceInfoReceiver::start()
{
    stop();
    udp_socket_ = std::make_unique<QUdpSocket>(this);
    // Shared, so that other programs on this machine can listen to the platform's answers too.
    if (!udp_socket_->bind(QHostAddress::AnyIPv4, listen_port_,
                           QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        emit error(QStringLiteral("无法绑定端口 %1: %2")
                       .arg(QString::number(listen_port_), udp_socket_->errorString()));
        return false;
    }
    connect(udp_socket_.get(), &QUdpSocket::readyRead, this, &DeviceInfoReceiver::on_udp_read_ready);
    return true;
}

void DeviceInfoReceiver::stop()
{
    resume_timer_->stop();
    udp_socket_.reset();
}

void DeviceInfoReceiver::request_info(const QHostAddress &target)
{
    if (!udp_socket_)
        return;
    // Qt turns on SO_BROADCAST for every UDP socket, so the limited-broadcast address
    // works as a target. Nobody waits for the answer: a lost request is simply lost.
    const uint16_t request = htons(DEVICE_INFO_REQUEST);
    udp_socket_->writeDatagram(reinterpret_cast<const char *>(&request), sizeof request, target,
                               listen_port_);
}

// Answers are read for one time slice at most; then the event loop gets a turn and the
// loop carries on from a zero timer. Qt switches the socket's read notifier off when it
// notifies and on again only in its own read calls, so the loop reads past Qt and the
// notifier stays off while the zero timer waits: Qt's GLib event loop fires timers only
// in a turn that finds nothing else to do, and a notifier that is ready again at once
// would hold them back for as long as a flood lasts. For the same reason a drained
// socket re-arms the notifier only if the timers had a turn within the last slice.
void DeviceInfoReceiver::on_udp_read_ready()
{
    const auto slice_end = std::chrono::steady_clock::now() + READ_SLICE;
    // A receiver of deviceInfoReceived may stop us, so the socket is checked every round.
    while (udp_socket_ && udp_socket_->state() == QAbstractSocket::BoundState) {
        if (std::chrono::steady_clock::now() >= slice_end) {
            resume_timer_->start();
            return;
        }
        Datagram datagram;
        const ssize_t size = ::recv(int(udp_socket_->socketDescriptor()), datagram.data(), datagram.size(),
                                    MSG_DONTWAIT);
        if (size < 0) {
            rearm_or_resume();
            return;
        }
        take(datagram.data(), size);
    }
}

// Qt's own read switches the notifier on again; a datagram that arrived since the loop
// found the socket empty is read by it and taken like any other.
void DeviceInfoReceiver::rearm_or_resume()
{
    if (std::chrono::steady_clock::now() - last_timer_turn_ >= READ_SLICE) {
        resume_timer_->start();
        return;
    }
    Datagram datagram;
    take(datagram.data(), udp_socket_->readDatagram(datagram.data(), datagram.size()));
}

// Datagrams that are empty, too short or not an answer, and failed reads, are dropped
// without a word.
void DeviceInfoReceiver::take(const char *datagram, qint64 size)
{
    DeviceInfo info;
    const qint64 kept = std::min(size, qint64(sizeof(DeviceInfoPacket)));
    if (kept > 0 && parse_packet(QByteArray::fromRawData(datagram, kept), info))
        emit deviceInfoReceived(info);
}

bool DeviceInfoReceiver::parse_packet(const QByteArray &datagram, DeviceInfo &out)
{
    DeviceInfoPacket packet;
    if (datagram.size() < qsizetype(sizeof packet))
        return false;
    // Copied out so that the unaligned wire fields can be read safely; bytes past
    // the packet are ignored.
    std::memcpy(&packet, datagram.constData(), sizeof packet);
    if (ntohs(packet.magic) != DEVICE_INFO_MAGIC)
        return false;

    out.width = ntohs(packet.width);
    out.height = ntohs(packet.height);
    out.framerate = float_from_wire(packet.framerate);
    out.pixelFormat = fourcc_to_string(ntohl(packet.pixel_format));
    out.devicePath = text_from_wire(packet.device_path, sizeof packet.device_path);
    out.deviceName = text_from_wire(packet.device_name, sizeof packet.device_name);
    out.currentFps = float_from_wire(packet.current_fps);
    out.totalFrames = ntohl(packet.total_frames);
    out.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ntohll(packet.timestamp)),
                                                   Qt::LocalTime);
    return true;
}

uint64_t DeviceInfoReceiver::ntohll(uint64_t v)
{
    if constexpr (QSysInfo::ByteOrder == QSysInfo::BigEndian)
        return v;
    const uint64_t high = ntohl(static_cast<uint32_t>(v >> 32));
    const uint64_t low = ntohl(static_cast<uint32_t>(v));
    return (low << 32) | high;
}

QString DeviceInfoReceiver::fourcc_to_string(uint32_t fourcc)
{
    // The first character sits in the least significant byte; the code ends early
    // at a 0 byte, and unprintable bytes pass through as they came (the window makes
    // them visible).
    const char c[5] = {char(fourcc & 0xFF), char((fourcc >> 8) & 0xFF), char((fourcc >> 16) & 0xFF),
                       char((fourcc >> 24) & 0xFF), '\0'};
    return QString::fromLatin1(c);
}
