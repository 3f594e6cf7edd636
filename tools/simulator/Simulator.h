#ifndef VARELON_SIM_SIMULATOR_H
#define VARELON_SIM_SIMULATOR_H

#include "DeviceInfoServer.h"
#include "FaultInjector.h"
#include "FrameEncoder.h"
#include "FrameSource.h"
#include "GeoTrack.h"
#include "Packetizer.h"
#include "SimOptions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

// One frame as it went onto the link.
struct SentFrame {
    quint32 frame_id = 0;
    GeoPoint position;
    int chunks = 0;    // the frame's chunk count, before any fault
    int datagrams = 0; // handed to the network, duplicates included
    FaultCounts faults;
    int send_errors = 0;

    // Whether the station can reassemble the frame: every chunk left whole at least once.
    bool reaches_station_whole() const { return faults.every_chunk_intact() && send_errors == 0; }
};

struct SimStats {
    quint32 frames = 0;
    quint64 datagrams = 0;
    quint64 bytes = 0;
    quint64 send_errors = 0;
    FaultCounts faults;
};

// Sends the frames of a source along a track to the station, chunk by chunk, on time.
class Simulator : public QObject {
    Q_OBJECT

public:
    // Builds the track and frame source that the options ask for; empty with error set when
    // an image folder or a session cannot be used.
    static std::unique_ptr<Simulator> create(const SimOptions &options, QString &error);

    Simulator(const SimOptions &options, std::unique_ptr<Track> track,
              std::unique_ptr<FrameSource> source, QObject *parent = nullptr);

    void start();
    CameraDescription camera() const;
    const SimStats &stats() const { return stats_; }
    double elapsed_s() const;

signals:
    void frameSent(const SentFrame &frame);
    // Measured about once a second over the last interval.
    void rateMeasured(double fps, double kbs);
    void finished();
    void failed(const QString &message);

private slots:
    void pump();
    void measure_rate();

private:
    struct Scheduled {
        qint64 due_ns;
        QByteArray datagram;
    };

    // Returns false when the run is over (finished or failed).
    bool finish_frame();
    // The due time of the next frame, or nothing when the run has no more frames.
    std::optional<TrackPoint> next_point() const;
    // Returns false when the source has run out.
    bool open_frame(const TrackPoint &point, qint64 now_ns);
    std::vector<QByteArray> build_datagrams(const Picture &picture, const ChunkStamp &stamp) const;
    void schedule(std::vector<QByteArray> datagrams, qint64 now_ns, const TrackPoint &point);
    void send(const QByteArray &datagram);
    void wait_until(qint64 due_ns, qint64 now_ns);
    void end(const QString &failure);

    SimOptions options_;
    std::unique_ptr<Track> track_;
    std::unique_ptr<FrameSource> source_;
    FrameEncoder encoder_;
    FaultInjector faults_;
    std::unique_ptr<QUdpSocket> socket_;
    std::unique_ptr<QTimer> pump_timer_;
    std::unique_ptr<QTimer> rate_timer_;
    QElapsedTimer clock_;

    quint32 next_index_ = 0; // of the track and the source
    quint32 next_frame_id_ = 0;
    std::deque<Scheduled> pending_;
    std::optional<SentFrame> current_;
    QString last_send_error_;
    SimStats stats_;
    SimStats stats_at_last_rate_;
    qint64 last_rate_ns_ = 0;
};

#endif // VARELON_SIM_SIMULATOR_H
