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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The pictures a stream cycles through: a few different camera pictures, so that no two
// frames in a row are the same bytes (JPEG at quality 85, or the image for YUYV).
std::vector<Picture> stream_pictures(Encoding encoding, const QSize &size, int count);
// A stream to 127.0.0.1:port at `fps` for `seconds`, every frame sent as one burst.
SimOptions burst_options(Encoding encoding, const QSize &size, quint16 port, double fps, double seconds);

class SimSender {
public:
    // Frames of `options` (host and port already set) made from `pictures` in turn.
    SimSender(const SimOptions &options, std::vector<Picture> pictures);
    ~SimSender();
    SimSender(const SimSender &) = delete;
    SimSender &operator=(const SimSender &) = delete;

    // Starts sending; with a CPU given, the sending thread keeps to that CPU.
    void start(std::optional<unsigned int> cpu = std::nullopt);
    bool finished() const;
    quint32 frames_sent() const;
    // CPU time of the sending thread, once it has finished.
    double cpu_s() const;
    // Header timestamp of a frame, in milliseconds since the epoch; -1 for a frame not sent.
    qint64 stamp_ms(quint32 frame_id) const;
    // When the last datagram of a frame was sent, on wall_s()'s clock; -1 for a frame not sent.
    double sent_s(quint32 frame_id) const;
    // The frame whose position carries this latitude (0 for none): every frame carries
    // its index in the run as its latitude.
    quint32 frame_id_at(double lat) const;

private:
    class StampedSource;
    class IndexTrack;

    mutable std::mutex mutex_;
    std::map<quint32, qint64> stamps_;
    std::map<quint32, double> sent_;
    std::map<quint32, quint32> ids_; // frame id by index in the run
    bool finished_ = false;
    quint32 frames_ = 0;
    double cpu_s_ = 0;
    QThread thread_;
    std::unique_ptr<Simulator> simulator_;
};

// Whether a run is over: the sender has finished and `delivered` reached the frames it
// sent, or the time allowed for the last frames has passed since it finished.
class RunEnd {
public:
    RunEnd(const SimSender &sender, std::function<size_t()> delivered)
        : sender_(sender), delivered_(std::move(delivered))
    {
    }
    bool reached();

private:
    // How long the last frames may take to arrive after the sender has finished.
    static constexpr double SETTLE_S = 3.0;

    const SimSender &sender_;
    std::function<size_t()> delivered_;
    double settle_until_ = 0;
};

#endif // VARELON_BENCH_SIMSENDER_H
