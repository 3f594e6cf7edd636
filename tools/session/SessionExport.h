#ifndef VARELON_SESSION_SESSIONEXPORT_H
#define VARELON_SESSION_SESSIONEXPORT_H

#include "SessionFiles.h"

#include <QString>
#include <QStringList>
#include <functional>

struct ExportOptions {
    QString out_dir; // empty: the data folder, beside the session
    bool mkv = true;
    bool gpx = true;
    bool kml = true;
};

struct ExportResult {
    int lines = 0;  // frame lines read from the log
    int frames = 0; // frames written into the MKV
    qint64 duration_ms = 0;
    QStringList written;  // the finished files
    QStringList problems; // one line each: lines and frames left out, files not written
};

// Frames done and the total, called as the export goes.
using ExportProgress = std::function<void(int done, int total)>;

// Reads the session's log once, from the first line to the last, and writes every asked
// file on the way; frames are read one at a time.
ExportResult export_session(const SessionFiles &session, const ExportOptions &options,
                            const ExportProgress &progress);

#endif // VARELON_SESSION_SESSIONEXPORT_H
