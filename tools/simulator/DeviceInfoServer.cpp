#include "DeviceInfoServer.h"

#include "protocol.h"

#include <QDateTime>
#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace {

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
      listener_(std::make_unique<QUdpSocket>(this)),
      sender_(std::make_unique<QUdpSocket>(this)),
      announce_timer_(std::make_unique<QTimer>(this))
{
    connect(listener_.get(), &QUdpSocket::readyRead, this, &DeviceInfoServer::on_ready_read);
    connect(announce_timer_.get(), &QTimer::timeout, this, &DeviceInfoServer::announce);
}

// A station on this machine binds the same port on the any-address, sharing it. Of the
// sockets sharing a port, a datagram sent to one address reaches only one, so a listener on
// the any-address would take some of the answers meant for the station. Bound to the
// broadcast address, the listener gets the station's broadcast request and nothing else;
// answers leave from a socket of their own, so every datagram sent to the station's address
// reaches the station.
bool DeviceInfoServer::start()
{
    return listener_->bind(QHostAddress::Broadcast, port_,
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
}

QString DeviceInfoServer::error_string() const
{
    return listener_->errorString();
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
    while (listener_->hasPendingDatagrams()) {
        QByteArray datagram(qsizetype(listener_->pendingDatagramSize()), Qt::Uninitialized);
        QHostAddress sender;
        quint16 sender_port = 0;
        listener_->readDatagram(datagram.data(), datagram.size(), &sender, &sender_port);
        // Anything else broadcast to the port is not ours to answer.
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
    sender_->writeDatagram(answer, host, port);
}
