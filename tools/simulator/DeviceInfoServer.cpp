#include "DeviceInfoServer.h"

#include "protocol.h"

#include <QDateTime>
#include <QNetworkInterface>
#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace {

// Every socket of this machine bound to a port on the IPv4 any-address receives a datagram
// sent here.
const QHostAddress LOOPBACK_BROADCAST(QStringLiteral("127.255.255.255"));

template <size_t N>
void copy_text(char (&field)[N], const QByteArray &text)
{
    std::memcpy(field, text.constData(), std::min(N, size_t(text.size())));
}

quint32 float_bits(float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The first character in the least significant byte, as V4L2 writes its codes.
quint32 fourcc_value(const QByteArray &code)
{
    quint32 value = 0;
    for (int i = 0; i < std::min(4, int(code.size())); ++i)
        value |= quint32(quint8(code[i])) << (8 * i);
    return value;
}

bool is_this_machine(const QHostAddress &host)
{
    return host.isLoopback() || QNetworkInterface::allAddresses().contains(host);
}

QByteArray request_bytes()
{
    QByteArray request(sizeof DEVICE_INFO_REQUEST, Qt::Uninitialized);
    qToBigEndian(DEVICE_INFO_REQUEST, request.data());
    return request;
}

} // namespace

QByteArray encode_device_info(const CameraDescription &camera, float current_fps,
                              quint32 total_frames, quint32 sequence, qint64 timestamp_ms)
{
    DeviceInfoPacket packet{};
    packet.magic = qToBigEndian(DEVICE_INFO_MAGIC);
    packet.sequence = qToBigEndian(sequence);
    packet.width = qToBigEndian(camera.width);
    packet.height = qToBigEndian(camera.height);
    packet.framerate = qToBigEndian(float_bits(camera.framerate));
    packet.pixel_format = qToBigEndian(fourcc_value(camera.fourcc));
    copy_text(packet.device_path, camera.device_path);
    copy_text(packet.device_name, camera.device_name);
    packet.current_fps = qToBigEndian(float_bits(current_fps));
    packet.total_frames = qToBigEndian(total_frames);
    packet.timestamp = qToBigEndian(quint64(timestamp_ms));
    return QByteArray(reinterpret_cast<const char *>(&packet), sizeof packet);
}

DeviceInfoServer::DeviceInfoServer(const CameraDescription &camera, quint16 port, QObject *parent)
    : QObject(parent),
      camera_(camera),
      port_(port),
      socket_(std::make_unique<QUdpSocket>(this)),
      announce_timer_(std::make_unique<QTimer>(this))
{
    connect(socket_.get(), &QUdpSocket::readyRead, this, &DeviceInfoServer::on_ready_read);
    connect(announce_timer_.get(), &QTimer::timeout, this, &DeviceInfoServer::announce);
}

bool DeviceInfoServer::start()
{
    return socket_->bind(QHostAddress::AnyIPv4, port_,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
}

QString DeviceInfoServer::error_string() const
{
    return socket_->errorString();
}

void DeviceInfoServer::announce_every(double interval_s, const QHostAddress &station)
{
    station_ = station;
    announce();
    announce_timer_->start(qRound(interval_s * 1000.0));
}

void DeviceInfoServer::set_counters(float current_fps, quint32 total_frames)
{
    current_fps_ = current_fps;
    total_frames_ = total_frames;
}

void DeviceInfoServer::on_ready_read()
{
    static const QByteArray request = request_bytes();
    while (socket_->hasPendingDatagrams()) {
        QByteArray datagram(qsizetype(socket_->pendingDatagramSize()), Qt::Uninitialized);
        QHostAddress sender;
        quint16 sender_port = 0;
        socket_->readDatagram(datagram.data(), datagram.size(), &sender, &sender_port);
        // Our own announcements come back here as well; only requests are answered.
        if (datagram == request)
            send_answer(sender, sender_port);
    }
}

void DeviceInfoServer::announce()
{
    send_answer(station_, port_);
}

void DeviceInfoServer::send_answer(const QHostAddress &host, quint16 port)
{
    const QByteArray answer = encode_device_info(camera_, current_fps_, total_frames_, sequence_++,
                                                 QDateTime::currentMSecsSinceEpoch());
    socket_->writeDatagram(answer, route(host, port), port);
}

QHostAddress DeviceInfoServer::route(const QHostAddress &host, quint16 port) const
{
    // A station on this machine shares our port. Of the sockets sharing a port, a unicast
    // datagram reaches only the one bound last, which may be our own; the loopback broadcast
    // reaches them all, whichever of the two programs started first.
    const bool shares_our_port = port == port_ && is_this_machine(host);
    return shares_our_port ? LOOPBACK_BROADCAST : host;
}
