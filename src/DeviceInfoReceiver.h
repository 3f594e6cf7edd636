#ifndef VARELON_DEVICEINFORECEIVER_H
#define VARELON_DEVICEINFORECEIVER_H

#include "DeviceInfo.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>
#include <cstdint>
#include <memory>

// Asks the camera platform for its device information and decodes every answer.
class DeviceInfoReceiver : public QObject {
    Q_OBJECT

public:
    explicit DeviceInfoReceiver(QObject *parent = nullptr, uint16_t port = 10000);
    ~DeviceInfoReceiver() override;

    bool start();
    void stop();
    void request_info(const QHostAddress &target);

signals:
    void deviceInfoReceived(const DeviceInfo &info);
    void error(const QString &message);

private slots:
    void on_udp_read_ready();

private:
    friend struct DeviceInfoReceiverProbe; // in-process access for fuzzing

    bool parse_packet(const QByteArray &datagram, DeviceInfo &out);
    static uint64_t ntohll(uint64_t v);
    static QString fourcc_to_string(uint32_t fourcc);

    std::unique_ptr<QUdpSocket> udp_socket_;
    uint16_t listen_port_;
};

#endif // VARELON_DEVICEINFORECEIVER_H
