/*
 * Runs the simulator on its own QThread and records, for the benchmark's main thread, what it
 * does. StampedSource serves the prepared pictures and IndexTrack gives each frame its index as
 * latitude. Together with the frameSent, finished and failed handlers, both run on the sending
 * thread and write maps and flags under mutex_. The const accessors read those under the same
 * lock. The constructor moves the simulator to the thread, start() then runs it, and the
 * destructor deletes it on that thread before quitting.
 */
#include "simsender.h"

#include "benchsupport.h"

#include <QDateTime>
#include <cstdio>

// Hands out the prepared pictures and notes every frame's header timestamp (the
// simulator stamps the header with the time it asks for the picture).
class SimSender::StampedSource : public FrameSource {
public:
    StampedSource(SimSender &owner, std::vector<Picture> pictures, QSize size)
        : owner_(owner), pictures_(std::move(pictures)), size_(size)
    {
    }

    // Runs on the sending thread and cycles the pictures by index: with three pictures, index 7
    // gets picture 1.
    std::optional<Picture> picture(quint32 index, const FrameStamp &stamp) override
    {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        // Both maps are read from the main thread meanwhile, hence the owner's lock.
        owner_.stamps_[stamp.frame_id] = stamp.time.toMSecsSinceEpoch();
        owner_.ids_[index] = stamp.frame_id;
        return pictures_[index % pictures_.size()];
    }
    QSize frame_size() const override { return size_; }

private:
    SimSender &owner_;
    std::vector<Picture> pictures_;
    QSize size_;
};

// A steady rate, and each frame's index in the run as its latitude: whoever receives a
// frame can tell which one it was.
class SimSender::IndexTrack : public Track {
public:
    explicit IndexTrack(double fps) : fps_(fps) {}
    // Time is frame / fps: at 30 fps, frame 45 sits at 1.5 s. The latitude is the index that
    // frame_id_at maps back to a frame id.
    std::optional<TrackPoint> point(quint32 frame) const override { return TrackPoint{frame / fps_, {double(frame), 0, 0}}; }

private:
    double fps_;
};

SimSender::SimSender(const SimOptions &options, std::vector<Picture> pictures)
{
    const QSize size = options.size;
    simulator_ = std::make_unique<Simulator>(
        options, std::make_unique<IndexTrack>(options.fps),
        std::make_unique<StampedSource>(*this, std::move(pictures), size));
    // Both run on the sending thread, as the simulator emits them there.
    QObject::connect(
        simulator_.get(), &Simulator::frameSent, simulator_.get(),
        [this](const SentFrame &frame) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken when frameSent fires, after the frame's last datagram, for send-to-receive
            // latencies.
            sent_[frame.frame_id] = wall_s();
        },
        Qt::DirectConnection);
    QObject::connect(
        simulator_.get(), &Simulator::finished, simulator_.get(),
        [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            frames_ = simulator_->stats().frames;
            // thread_cpu_s() measures the calling thread, which here is the sending thread because
            // the connection is direct.
            cpu_s_ = thread_cpu_s();
        },
        Qt::DirectConnection);
    // A run that cannot send ends at once, with no frames and the reason on the terminal.
    QObject::connect(
        simulator_.get(), &Simulator::failed, simulator_.get(),
        [this](const QString &message) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(message));
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        },
        Qt::DirectConnection);
    // Moved before the thread starts, so every queued call and direct handler runs there.
    simulator_->moveToThread(&thread_);
}

SimSender::~SimSender()
{
    // The simulator's timers and socket live on the sending thread and go there.
    if (thread_.isRunning())
        QMetaObject::invokeMethod(simulator_.get(), [this] { simulator_.reset(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void SimSender::start(std::optional<unsigned int> cpu)
{
    thread_.start();
    // Queued calls run in order once the thread's event loop starts, so pinning happens before
    // Simulator::start.
    if (cpu)
        QMetaObject::invokeMethod(simulator_.get(), [cpu] { pin_current_thread(*cpu); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(simulator_.get(), &Simulator::start, Qt::QueuedConnection);
}

bool SimSender::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

quint32 SimSender::frames_sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

double SimSender::cpu_s() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cpu_s_;
}

namespace {

template <typename Time>
Time lookup(const std::map<quint32, Time> &times, quint32 frame_id)
{
    const auto it = times.find(frame_id);
    // -1 marks a frame id never recorded, as stamp_ms and sent_s promise.
    return it == times.end() ? Time(-1) : it->second;
}

} // namespace

qint64 SimSender::stamp_ms(quint32 frame_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lookup(stamps_, frame_id);
}

double SimSender::sent_s(quint32 frame_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lookup(sent_, frame_id);
}

quint32 SimSender::frame_id_at(double lat) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The latitude is cut to an integer index: 12.0 finds index 12, and an unknown index gives 0.
    const auto it = ids_.find(quint32(lat));
    return it == ids_.end() ? 0 : it->second;
}

bool RunEnd::reached()
{
    if (!sender_.finished())
        return false;
    const double now = wall_s();
    // Zero means not yet set: the first call after the sender finishes opens the SETTLE_S window.
    if (settle_until_ == 0)
        settle_until_ = now + SETTLE_S;
    // Ends early once every sent frame has arrived, otherwise when the window closes, so lost
    // frames cannot hang the run.
    return delivered_() >= sender_.frames_sent() || now >= settle_until_;
}

std::vector<Picture> stream_pictures(Encoding encoding, const QSize &size, int count)
{
    std::vector<Picture> pictures;
    for (int i = 0; i < count; ++i) {
        // A distinct seed per picture keeps consecutive frames from being the same bytes.
        const QImage picture = camera_picture(size, quint32(100 + i));
        if (encoding == Encoding::Jpeg)
            pictures.push_back(Picture{QImage(), to_jpeg(picture, 85)});
        else
            pictures.push_back(Picture{picture.convertToFormat(QImage::Format_RGB888), QByteArray()});
    }
    return pictures;
}

SimOptions burst_options(Encoding encoding, const QSize &size, quint16 port, double fps, double seconds)
{
    SimOptions options;
    options.host = QHostAddress(QHostAddress::LocalHost);
    options.port = port;
    options.encoding = encoding;
    options.quality = 85;
    options.size = size;
    options.fps = fps;
    options.duration_s = seconds;
    options.pacing = Pacing::Burst;
    return options;
}
