#ifndef VARELON_SESSION_SESSIONFILES_H
#define VARELON_SESSION_SESSIONFILES_H

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

// Where the recorder keeps a session: the folder of numbered frames, named after the
// session, and the CSV log "session_<name>.csv" beside it in the data folder.
class SessionFiles {
public:
    // Empty with `error` set when `folder` is not an existing folder.
    static std::optional<SessionFiles> locate(const QString &folder, QString &error);

    const QString &name() const { return name_; }
    const QString &folder() const { return folder_; }
    const QString &data_dir() const { return data_dir_; }
    QString csv_path() const;
    QString csv_name() const;
    QString frame_path(const QString &file_name) const;

    // The frame numbers found in the folder, ascending, and every other entry's name.
    struct Listing {
        std::vector<uint32_t> frames;
        QStringList others;
    };
    Listing list_folder() const;

    // Names in the data folder that belong to this session but are neither its log, its
    // backup nor an exported file: what an interrupted write leaves behind.
    QStringList leftovers_in_data_dir() const;

private:
    SessionFiles(QString folder, QString data_dir, QString name);

    QString folder_;
    QString data_dir_;
    QString name_;
};

// "frame_000042.jpg": the number padded to six digits, longer numbers in full.
QString frame_file_name(uint32_t frame_id);
// The number in a frame's file name; empty for any other name.
std::optional<uint32_t> frame_id_of(const QString &file_name);

// The exported files' suffixes and the backup that repair keeps of a damaged log.
inline const QStringList EXPORT_SUFFIXES{QStringLiteral("mkv"), QStringLiteral("gpx"), QStringLiteral("kml")};
inline const QString BACKUP_SUFFIX = QStringLiteral(".bak");

#endif // VARELON_SESSION_SESSIONFILES_H
