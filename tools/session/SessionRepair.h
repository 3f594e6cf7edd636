#ifndef VARELON_SESSION_SESSIONREPAIR_H
#define VARELON_SESSION_SESSIONREPAIR_H

#include "SessionFiles.h"

#include <QStringList>

struct RepairResult {
    int restored = 0;     // lines written from the frames' tags
    int dropped = 0;      // malformed or repeated lines left out (they stay in the backup)
    bool rewritten = false;
    QString backup;       // the damaged log kept beside, when there was one
    QStringList problems; // what repair could not mend
};

// Gives every frame in the session folder its log line, made from the frame's EXIF time
// and position in the recorder's own format, and puts the lines in frame order. Lines
// already there are kept as they are, statistics lines in their place; malformed lines
// are left out. The frames are only read. A damaged log is kept beside as ".bak", and the
// new one is written whole or not at all.
RepairResult repair_session(const SessionFiles &session);

#endif // VARELON_SESSION_SESSIONREPAIR_H
