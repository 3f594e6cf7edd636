/*
 * Turns a session's log and frames into up to three files (MKV, GPX, KML) in a single pass over
 * the log. export_session opens the log, and an Exporter creates the output folder and opens the
 * track writers it was asked for. Each log line then goes to take, which drops malformed,
 * out-of-order or misnamed frame lines with a problem, and gives each kept line to every track
 * writer and, when MKV is asked, to add_frame. The MKV writer is created on the first kept frame,
 * with that frame's time as its start. finish closes each file and records it as written or as a
 * problem, all in the caller's ExportResult.
 */
#include "SessionExport.h"
#include "CsvLog.h"
#include "GpxWriter.h"
#include "KmlWriter.h"
#include "MkvWriter.h"

#include <QDir>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

QString cue_text(const FrameLine &line)
{
    return QStringLiteral("lat %1, lon %2, alt %3 m")
        .arg(shortest_number(line.lat), shortest_number(line.lon), shortest_number(line.alt));
}

// The state of one export: its writers and what it met.
class Exporter {
public:
    // With no out folder given, the files go into the data folder, next to the log.
    Exporter(const SessionFiles &session, const ExportOptions &options, ExportResult &result)
        : session_(session), options_(options), result_(result),
          out_dir_(options.out_dir.isEmpty() ? session.data_dir() : options.out_dir)
    {
    }

    bool open_tracks()
    {
        // mkpath also succeeds when the folder already exists; failing here ends the export before
        // any file is opened.
        if (!QDir().mkpath(out_dir_)) {
            result_.problems << QStringLiteral("cannot create %1").arg(out_dir_);
            return false;
        }
        if (options_.gpx)
            tracks_.push_back(std::make_unique<GpxWriter>(out_path(QStringLiteral("gpx")), session_.name()));
        if (options_.kml)
            tracks_.push_back(std::make_unique<KmlWriter>(out_path(QStringLiteral("kml")), session_.name()));
        // The first writer that cannot open ends the export with its error, and export_session
        // then returns without reading the log.
        for (const auto &track : tracks_) {
            QString error;
            if (!track->open(error)) {
                result_.problems << error;
                return false;
            }
        }
        return true;
    }

    void take(const QByteArray &text, int line_number)
    {
        const ParsedLine parsed = parse_line(text);
        if (parsed.kind == ParsedLine::Kind::Malformed)
            return problem(line_number, parsed.problem);
        // Header and statistics lines are passed over without a problem.
        if (parsed.kind != ParsedLine::Kind::Frame)
            return;
        const FrameLine &line = parsed.frame;
        // Frame numbers must rise strictly. A repeated or lower number is dropped and previous_id_
        // is left alone, so later lines are still compared with the highest kept number. For
        // example, after 7, lines for 7 and 5 are dropped and 8 is kept.
        if (previous_id_ && line.frame_id <= *previous_id_)
            return problem(line_number, QStringLiteral("frame %1 after frame %2: left out").arg(line.frame_id).arg(*previous_id_));
        // The line's file must be exactly the recorder's name for its number, so the frame put in
        // the video is the one the line's position belongs to.
        if (line.file != frame_file_name(line.frame_id))
            return problem(line_number, QStringLiteral("file name '%1' does not match frame %2: left out")
                                            .arg(line.file).arg(line.frame_id));
        previous_id_ = line.frame_id;
        ++result_.lines;
        for (const auto &track : tracks_)
            track->add({line.lat, line.lon, line.alt, line.time_ms});
        if (options_.mkv)
            add_frame(line, line_number);
    }

    void finish()
    {
        for (const auto &track : tracks_)
            finish_file([&](QString &error) { return track->finish(error); }, track->path());
        // mkv_ exists only when at least one frame line reached add_frame; asking for an MKV with
        // no kept frame is reported instead.
        if (mkv_)
            finish_file([&](QString &error) { return mkv_->finish(error); }, out_path(QStringLiteral("mkv")));
        else if (options_.mkv)
            result_.problems << QStringLiteral("no frame to write into %1").arg(out_path(QStringLiteral("mkv")));
    }

private:
    QString out_path(const QString &suffix) const
    {
        // For example, out_dir_ "/data" and name "S" give "/data/S.mkv".
        return QStringLiteral("%1/%2.%3").arg(out_dir_, session_.name(), suffix);
    }

    void problem(int line_number, const QString &text)
    {
        result_.problems << QStringLiteral("%1 line %2: %3").arg(session_.csv_name()).arg(line_number).arg(text);
    }

    void add_frame(const FrameLine &line, int line_number)
    {
        if (!mkv_) {
            mkv_ = std::make_unique<MkvWriter>(out_path(QStringLiteral("mkv")), session_.name(), line.time_ms);
            first_ms_ = last_ms_ = line.time_ms;
        } else if (mkv_->failed()) {
            return;
        }
        // A clock set back while recording: the frame keeps its place in the video.
        if (line.time_ms < last_ms_)
            problem(line_number, QStringLiteral("time goes back by %1 ms: the frame is shown at the time of the one before")
                                     .arg(last_ms_ - line.time_ms));
        // last_ms_ only grows, so video times never go back. For example, times 1000, 1040 and 990
        // give 1000, 1040 and 1040, with a problem for the 50 ms step back.
        last_ms_ = std::max(last_ms_, line.time_ms);
        QString error;
        if (!mkv_->add_frame(session_.frame_path(line.file), last_ms_, cue_text(line), error)) {
            // A failed writer loses the whole video, so its error stands alone; otherwise only
            // this frame is left out and the video goes on.
            result_.problems << (mkv_->failed() ? error : error + QStringLiteral(": frame left out of the video"));
            return;
        }
        ++result_.frames;
        result_.duration_ms = last_ms_ - first_ms_;
    }

    template <typename Finish>
    void finish_file(Finish finish, const QString &path)
    {
        QString error;
        if (finish(error))
            result_.written << path;
        else
            result_.problems << error;
    }

    // These refer to the caller's objects, so an Exporter must not outlive export_session's
    // locals.
    const SessionFiles &session_;
    const ExportOptions &options_;
    ExportResult &result_;
    QString out_dir_;
    std::vector<std::unique_ptr<TrackWriter>> tracks_;
    std::unique_ptr<MkvWriter> mkv_;
    // This stays empty until the first frame line is kept, so the first frame line is never
    // treated as out of order.
    std::optional<uint32_t> previous_id_;
    qint64 first_ms_ = 0;
    qint64 last_ms_ = 0;
};

} // namespace

ExportResult export_session(const SessionFiles &session, const ExportOptions &options,
                            const ExportProgress &progress)
{
    ExportResult result;
    CsvReader reader(session.csv_path());
    QString error;
    if (!reader.open(error)) {
        result.problems << error + QStringLiteral(" (varelon_session repair rebuilds it from the frames)");
        return result;
    }
    Exporter exporter(session, options, result);
    if (!exporter.open_tracks())
        return result;
    // A separate pass over the log gives the progress callback its total before the main read
    // starts.
    const int total = count_frame_lines(session.csv_path());
    QByteArray line;
    bool terminated = false;
    while (reader.next(line, terminated)) {
        exporter.take(line, reader.line_number());
        progress(result.lines, total);
    }
    exporter.finish();
    return result;
}
