#ifndef VARELON_SIM_FRAMESOURCE_H
#define VARELON_SIM_FRAMESOURCE_H

#include "GeoTrack.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// What a frame is stamped with when it goes out.
struct FrameStamp {
    quint32 frame_id = 0;
    QDateTime time;
    GeoPoint position;
};

// One frame's picture: pixels, or a JPEG file's own bytes (kept so that JPEG files go out
// unchanged, exactly as they were recorded). Neither: the picture could not be read.
struct Picture {
    QImage image;
    QByteArray jpeg;

    bool is_empty() const { return image.isNull() && jpeg.isEmpty(); }
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The picture for the index-th frame of the source; empty past the end of the source.
    virtual std::optional<Picture> picture(quint32 index, const FrameStamp &stamp) = 0;
    // Size of the frames as the source delivers them, for the device description.
    virtual QSize frame_size() const = 0;
};

// A moving test pattern with the frame number, time and position written on it, so that a
// screenshot of the station proves that the video is live.
class PatternSource : public FrameSource {
public:
    explicit PatternSource(const QSize &size);
    std::optional<Picture> picture(quint32 index, const FrameStamp &stamp) override;
    QSize frame_size() const override { return size_; }

private:
    QSize size_;
};

// Image files played in the given order.
class FileListSource : public FrameSource {
public:
    explicit FileListSource(QStringList paths);
    std::optional<Picture> picture(quint32 index, const FrameStamp &stamp) override;
    QSize frame_size() const override;

private:
    QStringList paths_;
};

// The image files of a folder in name order; empty when there are none.
QStringList list_images(const QString &folder);

// A recording session: the session folder's frames and the track of its CSV log.
struct SessionLog {
    QStringList image_paths;
    std::vector<TrackPoint> track;
};

// Reads the CSV log beside a session folder ("session_<name>.csv" in its parent folder).
// Statistics comments and lines that do not parse (a crash can cut the last one short) are
// skipped. Fails with a message when the log is missing, is not a session log or lists no
// frame.
std::optional<SessionLog> load_session(const QString &session_folder, QString &error);

#endif // VARELON_SIM_FRAMESOURCE_H
