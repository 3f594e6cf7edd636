#ifndef VARELON_SESSION_TRACKTEXT_H
#define VARELON_SESSION_TRACKTEXT_H

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <QtGlobal>

// One frame's place on the flown track.
struct TrackPoint {
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    qint64 time_ms = 0; // since the epoch, UTC
};

// A new segment starts after this much time between two frames.
constexpr qint64 MAX_SEGMENT_GAP_MS = 2000;

// UTC with milliseconds: 2024-12-14T01:05:07.123Z.
QString utc_text(qint64 time_ms);
QString xml_escaped(const QString &text);

// Writes a track file (GPX, KML) as the frames come, in segments: a segment ends at a
// frame whose position is unusable (not finite, out of range) and where the time between
// two frames exceeds MAX_SEGMENT_GAP_MS. The file appears complete under its name or not
// at all. Subclasses give the text of each part.
class TrackWriter {
public:
    TrackWriter(QString path, QString name);
    virtual ~TrackWriter() = default;
    TrackWriter(const TrackWriter &) = delete;
    TrackWriter &operator=(const TrackWriter &) = delete;

    bool open(QString &error);
    void add(const TrackPoint &point);
    bool finish(QString &error);
    QString path() const { return file_.fileName(); }

protected:
    const QString &name() const { return name_; }
    void write(const QString &text);

    virtual void write_header() = 0;
    virtual void write_point(const TrackPoint &point, bool first_of_segment) = 0;
    virtual void end_segment() = 0;
    virtual void write_footer() = 0;

private:
    void flush();

    QSaveFile file_;
    QString name_;
    QByteArray pending_;
    bool in_segment_ = false;
    bool has_previous_ = false;
    qint64 previous_ms_ = 0;
};

#endif // VARELON_SESSION_TRACKTEXT_H
