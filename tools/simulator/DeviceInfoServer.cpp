#include "DeviceInfoServer.h"

#include "WireCodec.h"

#include <QDateTime>

QByteArray encode_device_info(const CameraDescription &camera, float current_fps,
                              quint32 total_frames, quint32 sequence, qint64 timestamp_ms)
{
    DeviceRecord record;
    record.sequence = sequence;
    record.width = camera.width;
    record.height = camera.height;
    record.framerate = camera.framerate;
    record.pixel_format = fourcc_code(camera.fourcc);
    record.device_path = camera.device_path;
    record.device_name = camera.device_name;
    record.current_fps = current_fps;
    record.total_frames = total_frames;
    record.timestamp_ms = quint64(timestamp_ms);
    return encode_device_record(record);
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
    static const QByteArray request = device_info_request();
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
