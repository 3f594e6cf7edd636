#ifndef VARELON_SESSION_SESSIONCHECK_H
#define VARELON_SESSION_SESSIONCHECK_H

#include "SessionFiles.h"

#include <QStringList>

struct CheckResult {
    int lines = 0;  // frame lines in the log
    int frames = 0; // frame files in the session folder
    QStringList problems;
};

// Every log line well formed and with its frame, every frame with its line, every frame
// a JPEG that decodes to the end and whose EXIF position agrees with its line, and no
// temporary file left by a write that did not finish.
CheckResult check_session(const SessionFiles &session);

#endif // VARELON_SESSION_SESSIONCHECK_H
