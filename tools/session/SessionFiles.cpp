/*
 * Maps a session folder to the paths of its files and lists what the folder holds. locate accepts
 * any existing folder and splits it into the session name (its last component) and the data folder
 * that contains it. The log path, frame paths and export names are all built from those two.
 * frame_file_name and frame_id_of are exact inverses: a name counts as a frame only if formatting
 * its number gives back that same name.
 */
#include "SessionFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <utility>

SessionFiles::SessionFiles(QString folder, QString data_dir, QString name)
    : folder_(std::move(folder)), data_dir_(std::move(data_dir)), name_(std::move(name))
{
}

std::optional<SessionFiles> SessionFiles::locate(const QString &folder, QString &error)
{
    const QFileInfo info(folder);
    // This is false both for a path that does not exist and for a plain file.
    if (!info.isDir()) {
        error = QStringLiteral("not a session folder: %1").arg(folder);
        return std::nullopt;
    }
    // Absolute paths are used, so a relative argument such as "sessions/S" gives the name "S" and
    // the absolute "sessions" folder as the data folder.
    const QString path = info.absoluteFilePath();
    return SessionFiles(path, info.absolutePath(), info.fileName());
}

QString SessionFiles::csv_name() const
{
    return QStringLiteral("session_%1.csv").arg(name_);
}

QString SessionFiles::csv_path() const
{
    return QStringLiteral("%1/%2").arg(data_dir_, csv_name());
}

QString SessionFiles::frame_path(const QString &file_name) const
{
    return QStringLiteral("%1/%2").arg(folder_, file_name);
}

SessionFiles::Listing SessionFiles::list_folder() const
{
    Listing listing;
    // Hidden and system entries are listed too, so that stray files still appear among the others.
    const QStringList names =
        QDir(folder_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (const std::optional<uint32_t> id = frame_id_of(name))
            listing.frames.push_back(*id);
        else
            listing.others << name;
    }
    // Names sort by text; frames past 999999 have longer names.
    std::sort(listing.frames.begin(), listing.frames.end());
    return listing;
}

QStringList SessionFiles::leftovers_in_data_dir() const
{
    QStringList finished{csv_name(), csv_name() + BACKUP_SUFFIX};
    for (const QString &suffix : EXPORT_SUFFIXES)
        finished << QStringLiteral("%1.%2").arg(name_, suffix);
    // The patterns take the log with any ending and any "name.*"; whatever is not in finished is
    // returned as a leftover.
    const QStringList ours = QDir(data_dir_).entryList(
        {csv_name() + QLatin1Char('*'), name_ + QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System,
        QDir::Name);
    QStringList leftovers;
    for (const QString &name : ours) {
        if (!finished.contains(name))
            leftovers << name;
    }
    return leftovers;
}

QString frame_file_name(uint32_t frame_id)
{
    // For example, 42 gives "frame_000042.jpg" and 1234567 gives "frame_1234567.jpg".
    return QStringLiteral("frame_%1.jpg").arg(frame_id, 6, 10, QLatin1Char('0'));
}

std::optional<uint32_t> frame_id_of(const QString &file_name)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^frame_(\d{6,10})\.jpg$)"));
    const QRegularExpressionMatch match = pattern.match(file_name);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    // Ten digits can exceed the 32-bit range (for example, 9999999999), hence the range test
    // below.
    const qulonglong id = match.captured(1).toULongLong(&ok);
    // Only the name the recorder gives that number: no extra leading zeros.
    if (!ok || id > UINT32_MAX || frame_file_name(uint32_t(id)) != file_name)
        return std::nullopt;
    return uint32_t(id);
}
