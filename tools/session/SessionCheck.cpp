/*
 * Checks a recorded session for agreement between its CSV log and its frame files. check_session
 * runs read_log before check_frames because the frame checks look up the map of frame ids to log
 * lines that read_log fills. read_log reports header, truncation, format and naming problems line
 * by line; check_frames then reports leftover files, damaged JPEGs, frames without a line, EXIF
 * positions that disagree with their line, and lines whose frame is absent. Each problem is
 * appended to the result as "where: text".
 */
#include "SessionCheck.h"
#include "CsvLog.h"
#include "FrameTags.h"
#include "GeoTag.h"
#include "JpegProbe.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Half a unit of the tags' resolution, and a little for the arithmetic.
constexpr double DEGREE_TOLERANCE = 0.5 * TAG_DEGREE_STEP * 1.001;
constexpr double ALTITUDE_TOLERANCE = 0.5 * TAG_ALTITUDE_STEP * 1.001;

struct LineRecord {
    int line_number = 0;
    FrameLine frame;
};

class Checker {
public:
    Checker(const SessionFiles &session, CheckResult &result) : session_(session), result_(result) {}

    void read_log()
    {
        CsvReader reader(session_.csv_path());
        QString error;
        if (!reader.open(error))
            return problem(session_.csv_name(), QStringLiteral("missing or unreadable"));
        QByteArray text;
        bool terminated = false;
        while (reader.next(text, terminated))
            take_line(text, reader.line_number(), terminated);
        // No line read at all means the file is empty.
        if (reader.line_number() == 0)
            problem(session_.csv_name(), QStringLiteral("empty, without its header line"));
    }

    void check_frames()
    {
        const SessionFiles::Listing listing = session_.list_folder();
        result_.frames = int(listing.frames.size());
        for (const QString &other : listing.others)
            problem(folder_entry(other), QStringLiteral("not a frame: a temporary or partial file left behind"));
        for (const QString &leftover : session_.leftovers_in_data_dir())
            problem(leftover, QStringLiteral("a temporary or partial file left behind"));
        for (const uint32_t id : listing.frames)
            check_frame(id);
        for (const auto &[id, record] : lines_) {
            // binary_search needs listing.frames in ascending order.
            if (!std::binary_search(listing.frames.begin(), listing.frames.end(), id))
                line_problem(record.line_number, QStringLiteral("its frame %1 is missing").arg(record.frame.file));
        }
    }

private:
    QString folder_entry(const QString &name) const { return QStringLiteral("%1/%2").arg(session_.name(), name); }

    void problem(const QString &where, const QString &text) { result_.problems << where + QStringLiteral(": ") + text; }

    void line_problem(int line_number, const QString &text)
    {
        problem(QStringLiteral("%1 line %2").arg(session_.csv_name()).arg(line_number), text);
    }

    void take_line(const QByteArray &text, int line_number, bool terminated)
    {
        const ParsedLine parsed = parse_line(text);
        // A wrong first line is reported but still parsed, so a log missing its header keeps its
        // frame lines.
        if (line_number == 1 && parsed.kind != ParsedLine::Kind::Header)
            line_problem(line_number, QStringLiteral("not the header line"));
        // A line cut short is still parsed, so its fields are recorded if they are whole.
        if (!terminated)
            line_problem(line_number, QStringLiteral("cut short, without its line feed"));
        if (parsed.kind == ParsedLine::Kind::Malformed)
            return line_problem(line_number, parsed.problem);
        if (parsed.kind != ParsedLine::Kind::Frame)
            return;
        // Counted before the name and duplicate checks, so every frame line counts even when it is
        // rejected below.
        ++result_.lines;
        const FrameLine &frame = parsed.frame;
        if (frame.file != frame_file_name(frame.frame_id))
            return line_problem(line_number,
                                QStringLiteral("file name '%1' does not match frame %2").arg(frame.file).arg(frame.frame_id));
        // emplace keeps the first line for an id; a later one is only reported.
        if (!lines_.emplace(frame.frame_id, LineRecord{line_number, frame}).second)
            line_problem(line_number, QStringLiteral("a second line for frame %1").arg(frame.frame_id));
    }

    void check_frame(uint32_t id)
    {
        const QString name = frame_file_name(id);
        const QString where = folder_entry(name);
        QFile file(session_.frame_path(name));
        if (!file.open(QIODevice::ReadOnly))
            return problem(where, QStringLiteral("unreadable: %1").arg(file.errorString()));
        // The whole file is read, since the decoder checks every pixel.
        const QString damage = jpeg_damage(file.readAll());
        if (!damage.isEmpty())
            problem(where, QStringLiteral("damaged JPEG: %1").arg(damage));
        const auto line = lines_.find(id);
        // Without a line there is no position to compare, so the EXIF check is skipped.
        if (line == lines_.end())
            return problem(where, QStringLiteral("no line in %1").arg(session_.csv_name()));
        const QString disagreement = position_disagreement(read_frame_tags(file.fileName()), line->second.frame);
        if (!disagreement.isEmpty())
            problem(where, disagreement);
    }

    static QString position_disagreement(const FrameTags &tags, const FrameLine &line)
    {
        // An unreadable EXIF block is reported instead of a position mismatch.
        if (!tags.error.isEmpty())
            return QStringLiteral("EXIF tags unreadable: %1").arg(tags.error);
        const bool usable = is_usable_fix(GeoTag{line.lat, line.lon, line.alt, {}});
        // Tags present with no usable fix in the line, or the reverse, is a disagreement before
        // any numbers are compared.
        if (usable != tags.has_position)
            return usable ? QStringLiteral("no GPS tags, but its line has a position")
                          : QStringLiteral("GPS tags, but its line has no usable position");
        // Each coordinate must agree within half a tag step; the message prints ten significant
        // digits.
        if (usable
            && (std::fabs(tags.lat - line.lat) > DEGREE_TOLERANCE || std::fabs(tags.lon - line.lon) > DEGREE_TOLERANCE
                || std::fabs(tags.alt - line.alt) > ALTITUDE_TOLERANCE))
            return QStringLiteral("EXIF position %1, %2, %3 differs from its line's %4, %5, %6")
                .arg(tags.lat, 0, 'g', 10).arg(tags.lon, 0, 'g', 10).arg(tags.alt, 0, 'g', 10)
                .arg(line.lat, 0, 'g', 10).arg(line.lon, 0, 'g', 10).arg(line.alt, 0, 'g', 10);
        return {};
    }

    const SessionFiles &session_;
    CheckResult &result_;
    std::map<uint32_t, LineRecord> lines_;
};

} // namespace

CheckResult check_session(const SessionFiles &session)
{
    CheckResult result;
    Checker checker(session, result);
    checker.read_log();
    checker.check_frames();
    return result;
}
