#include "DeviceInfoReceiver.h"

#include "protocol.h"

#include <QNetworkDatagram>
#include <QSysInfo>
#include <arpa/inet.h>
#include <cstring>

namespace {

// Floats travel as the big-endian integer that holds their bit pattern; NaN and
// infinities pass through untouched, the platform is trusted to send what it measured.
float float_from_wire(uint32_t wire)
{
    const uint32_t bits = ntohl(wire);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A text field ends at its first 0 byte; a sender that fills the field sends none,
// so the search never runs past the field's width.
QString text_from_wire(const char *field, size_t width)
{
    return QString::fromLatin1(field, qsizetype(strnlen(field, width)));
}

} // namespace

DeviceInfoReceiver::DeviceInfoReceiver(QObject *parent, uint16_t port)
    : QObject(parent), listen_port_(port)
{
    // Lets the record travel through queued connections and be found by its name.
    qRegisterMetaType<DeviceInfo>();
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

void DeviceInfoReceiver::on_udp_read_ready()
{
    // A receiver of deviceInfoReceived may stop us, so the socket is checked every round.
    while (udp_socket_ && udp_socket_->hasPendingDatagrams()) {
        const QByteArray datagram = udp_socket_->receiveDatagram().data();
        DeviceInfo info;
        if (parse_packet(datagram, info))
            emit deviceInfoReceived(info);
    }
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
    // at a 0 byte, and unprintable bytes are shown as they came.
    const char c[5] = {char(fourcc & 0xFF), char((fourcc >> 8) & 0xFF), char((fourcc >> 16) & 0xFF),
                       char((fourcc >> 24) & 0xFF), '\0'};
    return QString::fromLatin1(c);
}
