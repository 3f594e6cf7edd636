#ifndef VARELON_DEVICEINFORECEIVER_H
#define VARELON_DEVICEINFORECEIVER_H

#include "DeviceInfo.h"
#include "protocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <cstdint>
#include <memory>

// Asks the camera platform for its device information and decodes every answer.
class DeviceInfoReceiver : public QObject {
    Q_OBJECT

public:
    explicit DeviceInfoReceiver(QObject *parent = nullptr, uint16_t port = DEVICE_INFO_PORT);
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

    void take(const char *datagram, qint64 size);
    void rearm_or_resume();
    bool parse_packet(const QByteArray &datagram, DeviceInfo &out);
    static uint64_t ntohll(uint64_t v);
    static QString fourcc_to_string(uint32_t fourcc);

    std::unique_ptr<QUdpSocket> udp_socket_;
    uint16_t listen_port_;
    // Carries the read loop on after the event loop had a turn (see on_udp_read_ready),
    // and when it last did so. The receiver is the timer's parent and owner.
    QTimer *resume_timer_ = nullptr;
    std::chrono::steady_clock::time_point last_timer_turn_;
};

#endif // VARELON_DEVICEINFORECEIVER_H
