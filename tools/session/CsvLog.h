#ifndef VARELON_SESSION_CSVLOG_H
#define VARELON_SESSION_CSVLOG_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>

// The recorder's CSV log: a header, one line per saved frame
// ("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile") and "# " statistics lines.

inline const QByteArray CSV_HEADER = QByteArrayLiteral("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile");

struct FrameLine {
    uint32_t frame_id = 0;
    qint64 time_ms = 0; // since the epoch, UTC
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    QString file;
};

struct ParsedLine {
    enum class Kind { Frame, Comment, Header, Malformed };
    Kind kind = Kind::Malformed;
    FrameLine frame;
    QString problem; // why a line is malformed
};

// One line without its line feed.
ParsedLine parse_line(const QByteArray &line);
// The line as the recorder writes it, without the line feed.
QByteArray format_line(const FrameLine &line);
// The recorder's numbers: in the C locale, with the fewest digits that read back as the
// same double; nan, inf and -inf for the values that are not finite.
QString shortest_number(double value);
// Seconds since the epoch with their milliseconds, as the recorder writes them.
QString csv_timestamp(qint64 time_ms);

// Reads a log line by line, so that a session of any length takes the same memory.
class CsvReader {
public:
    explicit CsvReader(const QString &path);
    bool open(QString &error);
    // False at the end. `line` comes without its line feed; `terminated` tells whether it
    // had one (the last line of a log cut short by a crash has none).
    bool next(QByteArray &line, bool &terminated);
    // 1-based number of the line that next() gave last.
    int line_number() const { return line_number_; }

private:
    QFile file_;
    int line_number_ = 0;
};

// Lines in the log that could describe a frame: for a progress total, without parsing.
int count_frame_lines(const QString &path);

#endif // VARELON_SESSION_CSVLOG_H
