#include "TrackText.h"
#include "GeoTag.h"

#include <QDateTime>
#include <utility>

namespace {

// Written out in pieces of this size, so that a track of any length takes the same memory.
constexpr qsizetype FLUSH_BYTES = 64 * 1024;

// The positions that the recorder tags its frames with are the ones worth drawing.
bool is_usable(const TrackPoint &point)
{
    return is_usable_fix(GeoTag{point.lat, point.lon, point.alt, {}});
}

} // namespace

QString utc_text(qint64 time_ms)
{
    return QDateTime::fromMSecsSinceEpoch(time_ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString xml_escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

TrackWriter::TrackWriter(QString path, QString name) : file_(std::move(path)), name_(std::move(name)) {}

bool TrackWriter::open(QString &error)
{
    if (!file_.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(file_.fileName(), file_.errorString());
        return false;
    }
    write_header();
    return true;
}

void TrackWriter::add(const TrackPoint &point)
{
    const bool gap = has_previous_ && (point.time_ms - previous_ms_ > MAX_SEGMENT_GAP_MS || point.time_ms < previous_ms_);
    has_previous_ = true;
    previous_ms_ = point.time_ms;
    if (in_segment_ && (gap || !is_usable(point))) {
        end_segment();
        in_segment_ = false;
    }
    if (!is_usable(point))
        return;
    write_point(point, !in_segment_);
    in_segment_ = true;
}

bool TrackWriter::finish(QString &error)
{
    if (in_segment_)
        end_segment();
    in_segment_ = false;
    write_footer();
    flush();
    if (file_.commit())
        return true;
    error = QStringLiteral("cannot write %1: %2").arg(file_.fileName(), file_.errorString());
    return false;
}

void TrackWriter::write(const QString &text)
{
    pending_ += text.toUtf8();
    if (pending_.size() >= FLUSH_BYTES)
        flush();
}

void TrackWriter::flush()
{
    // A failed write is remembered by the file and reported by commit().
    file_.write(pending_);
    pending_.clear();
}
