/*
 * Rebuilds a session's log so that each frame in the folder has a line. read_old_log splits the
 * present log into entries and the set of frame numbers it covers, and notes whether the log was
 * intact. Repairer::run then makes a line from the EXIF tags of each frame the log lacks, and
 * reports logged frames whose file is gone. It writes nothing when an intact log needed no new
 * line. Otherwise merged_log interleaves the old and restored entries, and write saves a backup of
 * the old bytes before replacing the log, each through QSaveFile.
 */
#include "SessionRepair.h"
#include "CsvLog.h"
#include "FrameTags.h"

#include <QFile>
#include <QSaveFile>
#include <optional>
#include <set>
#include <vector>

namespace {

// A line of the new log: a frame line under its number, or a statistics line, which
// keeps its place before the frame line that followed it.
struct Entry {
    // This is empty for a statistics line.
    std::optional<uint32_t> frame_id;
    QByteArray text;
};

struct OldLog {
    bool exists = false;
    bool intact = true; // header first, every line whole and well formed, no repeats
    // The log exactly as read; it goes unchanged into the backup.
    QByteArray bytes;
    std::vector<Entry> entries;
    std::set<uint32_t> frames;
    int dropped = 0;
};

void take_old_line(OldLog &log, const QByteArray &text, bool first, bool terminated)
{
    const ParsedLine parsed = parse_line(text);
    // A missing line feed, a header anywhere but first, or a first line that is not the header
    // marks the log as not intact without dropping that line.
    if (!terminated || (first != (parsed.kind == ParsedLine::Kind::Header)))
        log.intact = false;
    switch (parsed.kind) {
    case ParsedLine::Kind::Header:
        return;
    case ParsedLine::Kind::Comment:
        log.entries.push_back({std::nullopt, text});
        return;
    case ParsedLine::Kind::Frame:
        // A frame line is kept only once per number and only with the recorder's file name for
        // that number. For example, a second line for frame 12 is dropped and counted.
        if (parsed.frame.file == frame_file_name(parsed.frame.frame_id)
            && log.frames.insert(parsed.frame.frame_id).second) {
            log.entries.push_back({parsed.frame.frame_id, text});
            return;
        }
        break;
    case ParsedLine::Kind::Malformed:
        break;
    }
    // Only malformed lines and rejected frame lines reach this point.
    log.intact = false;
    ++log.dropped;
}

OldLog read_old_log(const QString &path)
{
    OldLog log;
    QFile file(path);
    // A log that cannot be opened counts as absent: exists stays false, and run writes a complete
    // new log.
    if (!file.open(QIODevice::ReadOnly))
        return log;
    log.exists = true;
    log.bytes = file.readAll();
    // For example, "a\nb\n" splits into "a", "b" and "", with the last line ended, while "a\nb"
    // leaves "b" unended.
    QList<QByteArray> lines = log.bytes.split('\n');
    // Text after the last line feed is a line cut short; nothing there is no line.
    const bool last_terminated = lines.last().isEmpty();
    if (last_terminated)
        lines.removeLast();
    for (qsizetype i = 0; i < lines.size(); ++i)
        take_old_line(log, lines[i], i == 0, i + 1 < lines.size() || last_terminated);
    // An empty file splits into one empty piece, which is removed, so it has no header and is not
    // intact.
    if (lines.isEmpty())
        log.intact = false;
    return log;
}

// Frame lines in number order, each statistics line before the frame line it preceded.
QByteArray merged_log(const std::vector<Entry> &kept, std::vector<Entry> restored)
{
    QByteArray out = CSV_HEADER + '\n';
    auto next = restored.begin();
    for (const Entry &entry : kept) {
        // Before each kept frame line, the restored lines with lower numbers are written out.
        // Statistics lines pull nothing in, so they stay right before the frame line that followed
        // them. For example, kept 1, stat, 4 with restored 2, 3, 5 gives 1, stat, 2, 3, 4, 5.
        for (; entry.frame_id && next != restored.end() && *next->frame_id < *entry.frame_id; ++next)
            out += next->text + '\n';
        out += entry.text + '\n';
    }
    for (; next != restored.end(); ++next)
        out += next->text + '\n';
    return out;
}

bool write_whole(const QString &path, const QByteArray &bytes, QString &error)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces path only on commit, so any failure leaves
    // the existing file untouched.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return false;
}

class Repairer {
public:
    Repairer(const SessionFiles &session, RepairResult &result) : session_(session), result_(result) {}

    void run()
    {
        const OldLog old = read_old_log(session_.csv_path());
        result_.dropped = old.dropped;
        std::vector<Entry> restored;
        // list_folder returns numbers in ascending order, so restored lines come out in the number
        // order that merged_log walks.
        for (const uint32_t id : session_.list_folder().frames) {
            if (!old.frames.count(id))
                restore(id, restored);
        }
        // A logged frame whose file is missing keeps its line and is only reported.
        for (const uint32_t id : old.frames) {
            if (!QFile::exists(session_.frame_path(frame_file_name(id))))
                problem(frame_file_name(id), QStringLiteral("missing; its line is kept"));
        }
        // Nothing is written for an existing, intact log that lacks no frame. A missing log is
        // always written, even when no line could be restored.
        if (old.exists && old.intact && restored.empty())
            return;
        write(old, merged_log(old.entries, std::move(restored)));
    }

private:
    void problem(const QString &where, const QString &text) { result_.problems << where + QStringLiteral(": ") + text; }

    void restore(uint32_t id, std::vector<Entry> &restored)
    {
        const QString name = frame_file_name(id);
        const FrameTags tags = read_frame_tags(session_.frame_path(name));
        if (!tags.error.isEmpty())
            return problem(name, QStringLiteral("EXIF tags unreadable (%1): no line written").arg(tags.error));
        if (!tags.has_time || !tags.has_position)
            return problem(name, QStringLiteral("no usable %1 in its EXIF tags: no line written")
                                     .arg(tags.has_time ? QStringLiteral("position") : QStringLiteral("time")));
        restored.push_back({id, format_line({id, tags.time_ms, tags.lat, tags.lon, tags.alt, name})});
        ++result_.restored;
    }

    // The backup first: if it cannot be written, the damaged log stays as it was.
    void write(const OldLog &old, const QByteArray &log)
    {
        QString error;
        const QString backup = session_.csv_path() + BACKUP_SUFFIX;
        // If the backup cannot be written, the log is not touched at all.
        if (old.exists && !write_whole(backup, old.bytes, error)) {
            result_.problems << error;
            return;
        }
        if (old.exists)
            result_.backup = backup;
        if (!write_whole(session_.csv_path(), log, error)) {
            result_.problems << error;
            return;
        }
        result_.rewritten = true;
    }

    const SessionFiles &session_;
    RepairResult &result_;
};

} // namespace

RepairResult repair_session(const SessionFiles &session)
{
    RepairResult result;
    Repairer(session, result).run();
    return result;
}
