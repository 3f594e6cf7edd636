// The platform simulator (varelon_sim's own Simulator) on a thread of its own, sending
// to a receiver in the benchmark's main thread over loopback. It serves pictures made
// once before the run, so that its CPU goes to sending rather than to drawing, and it
// notes each frame's header timestamp and when its last datagram left, for latencies.

#ifndef VARELON_BENCH_SIMSENDER_H
#define VARELON_BENCH_SIMSENDER_H

#include "FrameSource.h"
#include "SimOptions.h"
#include "Simulator.h"

#include <QThread>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class SimSender {
public:
    // Frames of `options` (host and port already set) made from `pictures` in turn.
    SimSender(const SimOptions &options, std::vector<Picture> pictures);
    ~SimSender();
    SimSender(const SimSender &) = delete;
    SimSender &operator=(const SimSender &) = delete;

    void start();
    bool finished() const;
    quint32 frames_sent() const;
    // CPU time of the sending thread, once it has finished.
    double cpu_s() const;
    // Header timestamp of a frame and the time its last datagram was sent, in
    // milliseconds since the epoch; -1 for a frame not sent.
    qint64 stamp_ms(quint32 frame_id) const;
    qint64 sent_ms(quint32 frame_id) const;
    // The frame whose position carries this latitude (0 for none): every frame carries
    // its index in the run as its latitude.
    quint32 frame_id_at(double lat) const;

private:
    class StampedSource;
    class IndexTrack;

    mutable std::mutex mutex_;
    std::map<quint32, qint64> stamps_;
    std::map<quint32, qint64> sent_;
    std::map<quint32, quint32> ids_; // frame id by index in the run
    bool finished_ = false;
    quint32 frames_ = 0;
    double cpu_s_ = 0;
    QThread thread_;
    std::unique_ptr<Simulator> simulator_;
};

#endif // VARELON_BENCH_SIMSENDER_H
