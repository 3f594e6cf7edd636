/*
 * Drives a simulated camera link on a monotonic clock. Each turn of pump walks the track point by
 * point, asks the frame source for a picture, encodes it and splits it into datagrams, lets the
 * fault injector alter them, and queues them with due times. Due datagrams go out in bounded
 * batches, and then a single-shot timer is rearmed for the next due time, so the event loop keeps
 * running between sends. A frame is closed and counted in the shared stats only once its queue has
 * drained. A separate one-second timer turns stat differences into rate signals, and end stops
 * both timers and reports either a normal finish or a failure.
 */
#include "Simulator.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Datagrams sent in one go before the event loop gets a turn, so that a receiver in the same
// process reads them before its socket buffer overflows, and requests still get answers.
constexpr int DATAGRAMS_PER_TURN = 32;

constexpr double NS_PER_S = 1e9;

// Pattern and image sources both move on this circle; only a replay brings its own recorded track.
std::unique_ptr<Track> circle_track(const SimOptions &options)
{
    return std::make_unique<CircleTrack>(options.centre, options.radius_m, options.speed_mps,
                                         options.fps);
}

// Returns null with error set when the path is not a directory or when list_images finds nothing
// in it.
std::unique_ptr<FrameSource> image_folder(const QString &folder, QString &error)
{
    if (!QFileInfo(folder).isDir()) {
        error = QStringLiteral("image folder %1 does not exist").arg(folder);
        return nullptr;
    }
    const QStringList paths = list_images(folder);
    if (paths.isEmpty()) {
        error = QStringLiteral("image folder %1 holds no images").arg(folder);
        return nullptr;
    }
    return std::make_unique<FileListSource>(paths);
}

} // namespace

std::unique_ptr<Simulator> Simulator::create(const SimOptions &options, QString &error)
{
    switch (options.source) {
    case SourceKind::Pattern:
        return std::make_unique<Simulator>(options, circle_track(options),
                                           std::make_unique<PatternSource>(options.size));
    case SourceKind::Images: {
        std::unique_ptr<FrameSource> source = image_folder(options.source_path, error);
        if (!source)
            return nullptr;
        return std::make_unique<Simulator>(options, circle_track(options), std::move(source));
    }
    case SourceKind::Replay: {
        std::optional<SessionLog> session = load_session(options.source_path, error);
        if (!session)
            return nullptr;
        return std::make_unique<Simulator>(
            options, std::make_unique<RecordedTrack>(std::move(session->track)),
            std::make_unique<FileListSource>(std::move(session->image_paths)));
    }
    }
    // Reached only if source holds a value outside the three enumerators.
    return nullptr;
}

Simulator::Simulator(const SimOptions &options, std::unique_ptr<Track> track,
                     std::unique_ptr<FrameSource> source, QObject *parent)
    : QObject(parent),
      options_(options),
      track_(std::move(track)),
      source_(std::move(source)),
      encoder_(options.encoding, options.quality, options.size),
      faults_(options.faults, options.seed),
      socket_(std::make_unique<QUdpSocket>(this)),
      pump_timer_(std::make_unique<QTimer>(this)),
      rate_timer_(std::make_unique<QTimer>(this))
{
    // Single-shot, so each wait_until arms exactly one later pump; the precise timer type keeps
    // the rounded-up millisecond delays close to what was asked.
    pump_timer_->setSingleShot(true);
    pump_timer_->setTimerType(Qt::PreciseTimer);
    connect(pump_timer_.get(), &QTimer::timeout, this, &Simulator::pump);
    connect(rate_timer_.get(), &QTimer::timeout, this, &Simulator::measure_rate);
}

void Simulator::start()
{
    // A fixed source port keeps the sender the same one to the receiver from run to run.
    if (options_.source_port != 0 && !socket_->bind(QHostAddress::AnyIPv4, options_.source_port)) {
        end(QStringLiteral("cannot send from port %1: %2").arg(options_.source_port).arg(socket_->errorString()));
        return;
    }
    // Every due time in pending_ and every track offset is measured against this clock, so it must
    // start before the first pump.
    clock_.start();
    rate_timer_->start(1000);
    // A zero delay runs the first pump as soon as the event loop gets a turn.
    pump_timer_->start(0);
}

CameraDescription Simulator::camera() const
{
    const bool yuyv = options_.encoding == Encoding::Yuyv;
    // For YUYV the configured size is reported; for JPEG the source's own frame size is reported
    // instead.
    const QSize size = yuyv ? options_.size : source_->frame_size();
    CameraDescription camera;
    camera.width = quint16(size.width());
    camera.height = quint16(size.height());
    camera.framerate = float(options_.fps);
    camera.fourcc = yuyv ? "YUYV" : "MJPG";
    camera.device_path = "/dev/video0";
    switch (options_.source) {
    case SourceKind::Pattern:
        camera.device_name = "varelon_sim test pattern";
        break;
    case SourceKind::Images:
        camera.device_name = "varelon_sim image folder";
        break;
    case SourceKind::Replay:
        camera.device_name = "varelon_sim session replay";
        break;
    }
    return camera;
}

double Simulator::elapsed_s() const
{
    // Reads 0 when start never reached clock_.start(), for example when binding the source port
    // failed.
    return clock_.isValid() ? clock_.nsecsElapsed() / NS_PER_S : 0.0;
}

void Simulator::pump()
{
    int budget = DATAGRAMS_PER_TURN;
    for (;;) {
        const qint64 now = clock_.nsecsElapsed();
        if (!pending_.empty()) {
            const qint64 due = pending_.front().due_ns;
            // The due check comes before the budget is used up. With 32 datagrams already due, all
            // 32 are sent; on the 33rd the budget is 0, so wait_until gets a due time in the past,
            // arms a 0 ms timer and yields to the event loop.
            if (due > now || budget-- == 0) {
                wait_until(due, now);
                return;
            }
            send(pending_.front().datagram);
            pending_.pop_front();
            continue;
        }
        // The queue only drains after a frame's datagrams are gone, so this closes the frame that
        // was just sent; false means the run has already failed.
        if (current_ && !finish_frame())
            return;
        const std::optional<TrackPoint> point = next_point();
        // Track offsets become clock nanoseconds: a point with offset 0.1 s is due at 100,000,000
        // ns after start.
        const qint64 due = point ? qint64(point->offset_s * NS_PER_S) : 0;
        if (point && due > now) {
            wait_until(due, now);
            return;
        }
        // The end of the track, the frame or duration limit, and a source that has run out all
        // finish the run without a failure.
        if (!point || !open_frame(*point, now)) {
            end({});
            return;
        }
    }
}

bool Simulator::finish_frame()
{
    const SentFrame frame = *current_;
    current_.reset();
    // Only a frame in which every write failed ends the run; partial send errors are counted and
    // the run continues. A frame whose datagrams were all removed by faults has 0 datagrams and 0
    // errors, so it still counts as sent.
    if (frame.datagrams == 0 && frame.send_errors > 0) {
        end(QStringLiteral("cannot send to %1 port %2: %3")
                .arg(options_.host.toString())
                .arg(options_.port)
                .arg(last_send_error_));
        return false;
    }
    ++stats_.frames;
    stats_.faults += frame.faults;
    emit frameSent(frame);
    return true;
}

std::optional<TrackPoint> Simulator::next_point() const
{
    // The limit counts closed frames, so skipped pictures (empty or not encodable) do not use it
    // up.
    if (options_.frames > 0 && stats_.frames >= options_.frames)
        return std::nullopt;
    const std::optional<TrackPoint> point = track_->point(next_index_);
    // The duration limit compares the track offset, not wall-clock time, so a slow run still stops
    // at the same frame.
    if (point && options_.duration_s > 0.0 && point->offset_s >= options_.duration_s)
        return std::nullopt;
    return point;
}

bool Simulator::open_frame(const TrackPoint &point, qint64 now_ns)
{
    // The frame id advances only when a frame is actually queued, so skipped pictures leave no
    // gaps in ids, while next_index_ advances for every picture the source gives.
    const FrameStamp stamp{next_frame_id_, QDateTime::currentDateTime(), point.position};
    const std::optional<Picture> picture = source_->picture(next_index_, stamp);
    if (!picture)
        return false;
    const quint32 index = next_index_++;
    if (picture->is_empty())
        return true;
    // Wall-clock time in seconds, keeping millisecond precision.
    const ChunkStamp chunk_stamp{next_frame_id_, stamp.time.toMSecsSinceEpoch() / 1000.0,
                                 point.position};
    std::vector<QByteArray> datagrams = build_datagrams(*picture, chunk_stamp);
    if (datagrams.empty()) {
        qWarning() << "skipping frame" << index
                   << "of the source: it does not encode, or needs more than 65535 chunks";
        return true;
    }
    SentFrame frame;
    frame.frame_id = next_frame_id_++;
    frame.position = point.position;
    frame.chunks = int(datagrams.size());
    // Faults are applied to the whole list before scheduling, so drops, duplicates and reorders
    // change what is queued; chunks keeps the count from before.
    frame.faults = faults_.apply(datagrams);
    // current_ must be set before any datagram is sent, because send counts against it until the
    // queue drains.
    current_ = frame;
    schedule(std::move(datagrams), now_ns, point);
    return true;
}

std::vector<QByteArray> Simulator::build_datagrams(const Picture &picture,
                                                   const ChunkStamp &stamp) const
{
    const QByteArray payload = encoder_.encode(picture);
    if (payload.isEmpty())
        return {};
    return packetize(payload, stamp, options_.chunk_size);
}

void Simulator::schedule(std::vector<QByteArray> datagrams, qint64 now_ns, const TrackPoint &point)
{
    double window_s = 0.0;
    if (options_.pacing == Pacing::Spread) {
        // Up to the next frame's due time; after the last frame, one frame interval.
        const std::optional<TrackPoint> next = track_->point(next_index_);
        // next_index_ already points past this frame. For example, offsets 0.1 and 0.1333 give a
        // 33.3 ms window, and 10 datagrams then go out 3.33 ms apart; in burst mode the window is
        // 0, so all of them are due now. The max guards against a later point with a smaller
        // offset.
        window_s = std::max(0.0, next ? next->offset_s - point.offset_s : 1.0 / options_.fps);
    }
    const double step_ns = window_s * NS_PER_S / double(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i)
        pending_.push_back({now_ns + qint64(std::llround(step_ns * double(i))), std::move(datagrams[i])});
}

void Simulator::send(const QByteArray &datagram)
{
    // A negative return means the write failed; the error text is kept for the message
    // finish_frame may report.
    if (socket_->writeDatagram(datagram, options_.host, options_.port) < 0) {
        ++current_->send_errors;
        ++stats_.send_errors;
        last_send_error_ = socket_->errorString();
        return;
    }
    ++current_->datagrams;
    ++stats_.datagrams;
    stats_.bytes += quint64(datagram.size());
}

void Simulator::wait_until(qint64 due_ns, qint64 now_ns)
{
    const qint64 delay_ns = std::max<qint64>(0, due_ns - now_ns);
    // Rounds up to whole milliseconds so the timer never fires early: 1.2 ms of delay becomes 2
    // ms, and a due time already past becomes 0.
    pump_timer_->start(int((delay_ns + 999999) / 1000000));
}

void Simulator::measure_rate()
{
    const qint64 now = clock_.nsecsElapsed();
    // The first interval runs from clock start, since last_rate_ns_ starts at 0.
    const double interval_s = double(now - last_rate_ns_) / NS_PER_S;
    emit rateMeasured((stats_.frames - stats_at_last_rate_.frames) / interval_s,
                      double(stats_.bytes - stats_at_last_rate_.bytes) / 1024.0 / interval_s);
    stats_at_last_rate_ = stats_;
    last_rate_ns_ = now;
}

void Simulator::end(const QString &failure)
{
    // An empty failure text means a normal finish.
    pump_timer_->stop();
    rate_timer_->stop();
    if (failure.isEmpty())
        emit finished();
    else
        emit failed(failure);
}
