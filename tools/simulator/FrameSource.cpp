/*
 * Produces the pictures a run sends and reads recorded sessions. PatternSource paints a fresh
 * frame per index from scrolling bars, a turning sweep and a caption of the stamp; FileListSource
 * loads the index-th file, keeping JPEG bytes as they are. load_session pairs each parsed log line
 * with its image path and rebases the timestamps to the first frame.
 */
#include "FrameSource.h"

#include <QColor>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImageReader>
#include <QPainter>
#include <QTextStream>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

// The first line of a session log must equal this exactly, or the file is rejected.
const char SESSION_LOG_HEADER[] = "FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile";

void draw_colour_bars(QPainter &painter, const QSize &size, quint32 index)
{
    static const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green,
                                  Qt::magenta, Qt::red, Qt::blue, Qt::black};
    const int count = int(std::size(bars));
    // Bar width is rounded up so the eight bars always span the image: 100 pixels wide gives 13,
    // covering 104.
    const int bar_width = (size.width() + count - 1) / count;
    // The bars scroll sideways by a few pixels per frame: a frozen picture is easy to spot.
    // The image starts uninitialised, so the bars cover the whole width at every shift:
    // one full set to the left of the shift (which can reach the right edge) and one from it.
    const int shift = int(index * 4u % unsigned(size.width()));
    // At frame 40 on a 640-wide image the shift is 160 and bars are 80 wide; i runs from -8 to 7,
    // placing bars from -480 to 720, so 0..640 is covered, and (i + count) % count repeats the
    // colour order in both sets.
    for (int i = -count; i < count; ++i)
        painter.fillRect(shift + i * bar_width, 0, bar_width, size.height(),
                         bars[(i + count) % count]);
}

void draw_sweep(QPainter &painter, const QSize &size, quint32 index)
{
    const QPointF centre(size.width() / 2.0, size.height() / 2.0);
    const double radius = std::min(size.width(), size.height()) * 0.3;
    const double angle = qDegreesToRadians((index % 60u) * 6.0);
    painter.setPen(QPen(Qt::black, std::max(2.0, radius / 40.0)));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius, radius);
    // One turn every 60 frames at 6 degrees each; angle 0 points straight up and, with y growing
    // downwards, the hand turns clockwise on screen.
    painter.drawLine(centre, centre + QPointF(radius * std::sin(angle), -radius * std::cos(angle)));
}

// Writes the frame number, the time to the millisecond and the position across the bottom quarter,
// over a translucent black band.
void draw_caption(QPainter &painter, const QSize &size, const FrameStamp &stamp)
{
    const QString text = QStringLiteral("varelon_sim  frame %1\n%2\nlat %3  lon %4  alt %5 m")
                             .arg(stamp.frame_id)
                             .arg(stamp.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")))
                             .arg(stamp.position.lat, 0, 'f', 6)
                             .arg(stamp.position.lon, 0, 'f', 6)
                             .arg(stamp.position.alt, 0, 'f', 1);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // Text height follows the image, at least 10 pixels: 480 rows give 20.
    font.setPixelSize(std::max(10, size.height() / 24));
    painter.setFont(font);
    const QRect box(0, size.height() * 3 / 4, size.width(), size.height() / 4);
    painter.fillRect(box, QColor(0, 0, 0, 170));
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, text);
}

// The point of one frame line, with the recorded timestamp as its offset for now.
std::optional<TrackPoint> parse_log_line(const QString &line)
{
    const QStringList fields = line.split(QLatin1Char(','));
    // A line needs exactly six fields and an image name; a name containing a comma splits into
    // more fields and the line is skipped.
    if (fields.size() != 6 || fields[5].isEmpty())
        return std::nullopt;
    bool ok[5] = {};
    // The frame id must parse as an unsigned number but is not kept; frames follow the order of
    // the log.
    fields[0].toUInt(&ok[0]);
    TrackPoint p;
    p.offset_s = fields[1].toDouble(&ok[1]);
    p.position.lat = fields[2].toDouble(&ok[2]);
    p.position.lon = fields[3].toDouble(&ok[3]);
    p.position.alt = fields[4].toDouble(&ok[4]);
    for (bool field_ok : ok) {
        if (!field_ok)
            return std::nullopt;
    }
    return p;
}

} // namespace

PatternSource::PatternSource(const QSize &size) : size_(size) {}

// Paints a new image on every call and never returns nullopt, so a pattern run has no end of its
// own.
std::optional<Picture> PatternSource::picture(quint32 index, const FrameStamp &stamp)
{
    QImage image(size_, QImage::Format_RGB888);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw_colour_bars(painter, size_, index);
    draw_sweep(painter, size_, index);
    draw_caption(painter, size_, stamp);
    painter.end();
    // The JPEG bytes stay empty, so the encoder works from the pixels.
    return Picture{image, {}};
}

FileListSource::FileListSource(QStringList paths) : paths_(std::move(paths)) {}

std::optional<Picture> FileListSource::picture(quint32 index, const FrameStamp &)
{
    if (index >= quint32(paths_.size()))
        return std::nullopt;
    const QString &path = paths_[qsizetype(index)];
    QFile file(path);
    // A file that cannot be opened yields an empty Picture rather than nullopt: the run goes on
    // and later frames keep their indices.
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    Picture picture;
    // FF D8 is the JPEG start-of-image marker; such files are kept as raw bytes so they are sent
    // unchanged.
    if (bytes.startsWith("\xFF\xD8"))
        picture.jpeg = bytes;
    else
        picture.image = QImage::fromData(bytes);
    if (picture.is_empty())
        qWarning() << "skipping unreadable image" << path;
    return picture;
}

QSize FileListSource::frame_size() const
{
    // Only the first file's header is read, so other files may differ in size; an empty list gives
    // an invalid size.
    return paths_.isEmpty() ? QSize() : QImageReader(paths_.first()).size();
}

QStringList list_images(const QString &folder)
{
    QStringList patterns;
    // One wildcard per image format this Qt installation can read, such as *.jpg and *.png.
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    QStringList paths;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(patterns, QDir::Files, QDir::Name))
        paths << dir.filePath(name);
    return paths;
}

std::optional<SessionLog> load_session(const QString &session_folder, QString &error)
{
    // The absolute path gives the folder a real name even when given relative: /data/flight7 leads
    // to the log /data/session_flight7.csv.
    const QFileInfo folder(QDir(session_folder).absolutePath());
    if (!folder.isDir()) {
        error = QStringLiteral("session folder %1 does not exist").arg(session_folder);
        return std::nullopt;
    }
    const QString log_path =
        folder.dir().filePath(QStringLiteral("session_%1.csv").arg(folder.fileName()));
    QFile log(log_path);
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("cannot open session log %1: %2").arg(log_path, log.errorString());
        return std::nullopt;
    }
    QTextStream in(&log);
    if (in.readLine() != QLatin1String(SESSION_LOG_HEADER)) {
        error = QStringLiteral("%1 is not a session log").arg(log_path);
        return std::nullopt;
    }
    SessionLog session;
    int skipped = 0;
    const QDir frames(folder.absoluteFilePath());
    while (!in.atEnd()) {
        const QString line = in.readLine();
        // Blank lines and '#' comments are not frames and are not counted as skipped.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const std::optional<TrackPoint> point = parse_log_line(line);
        if (!point) {
            ++skipped;
            continue;
        }
        session.track.push_back(*point);
        // Paths and points are appended together, so image_paths[i] belongs to track[i].
        session.image_paths << frames.filePath(line.section(QLatin1Char(','), 5, 5));
    }
    if (skipped > 0)
        qWarning() << "skipped" << skipped << "unreadable lines of" << log_path;
    if (session.track.empty()) {
        error = QStringLiteral("session log %1 lists no frames").arg(log_path);
        return std::nullopt;
    }
    // Offsets become relative to the first frame: timestamps 1700.5 and 1700.6 become 0 and 0.1.
    const double first_timestamp = session.track.front().offset_s;
    for (TrackPoint &point : session.track)
        point.offset_s -= first_timestamp;
    return session;
}
