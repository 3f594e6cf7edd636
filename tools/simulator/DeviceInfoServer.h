#ifndef VARELON_SIM_DEVICEINFOSERVER_H
#define VARELON_SIM_DEVICEINFOSERVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <memory>

// The simulated camera as the device information answer describes it.
struct CameraDescription {
    quint16 width = 0;
    quint16 height = 0;
    float framerate = 0.0f;
    QByteArray fourcc; // four characters, e.g. "MJPG" or "YUYV"
    QByteArray device_path;
    QByteArray device_name;
};

// The 132-byte answer (DeviceInfoPacket, big-endian). Texts longer than their field are cut;
// one that fills its field has no terminating zero.
QByteArray encode_device_info(const CameraDescription &camera, float current_fps,
                              quint32 total_frames, quint32 sequence, qint64 timestamp_ms);

// Answers device information requests and, when asked to, announces itself unprompted.
class DeviceInfoServer : public QObject {
    Q_OBJECT

public:
    DeviceInfoServer(const CameraDescription &camera, quint16 port, QObject *parent = nullptr);

    // Listens for broadcast requests on the port, shared with a station on the same machine
    // (see the definition).
    bool start();
    QString error_string() const;

    // Sends the answer to the station's host at once and then every interval_s seconds.
    void announce_every(double interval_s, const QHostAddress &station);
    void set_counters(float current_fps, quint32 total_frames);

private slots:
    void on_ready_read();
    void announce();

private:
    void send_answer(const QHostAddress &host, quint16 port);

    CameraDescription camera_;
    quint16 port_;
    std::unique_ptr<QUdpSocket> listener_; // broadcast requests only
    std::unique_ptr<QUdpSocket> sender_;   // answers, from a port of its own
    std::unique_ptr<QTimer> announce_timer_;
    QHostAddress station_;
    float current_fps_ = 0.0f;
    quint32 total_frames_ = 0;
    quint32 sequence_ = 0;
};

#endif // VARELON_SIM_DEVICEINFOSERVER_H
