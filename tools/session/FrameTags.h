#ifndef VARELON_SESSION_FRAMETAGS_H
#define VARELON_SESSION_FRAMETAGS_H

#include <QString>
#include <QtGlobal>

// What a recorded frame says about itself in its EXIF tags: the time of saving and, for
// a usable fix, the position.
struct FrameTags {
    bool has_time = false;
    qint64 time_ms = 0; // since the epoch, from the local time the tags hold
    bool has_position = false;
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    QString error; // the EXIF library's complaint when the file could not be read
};

FrameTags read_frame_tags(const QString &path);

// One unit of the tags' resolution: 1/10000 of a second of arc, and a millimetre.
constexpr double TAG_DEGREE_STEP = 1.0 / (3600.0 * 10000.0);
constexpr double TAG_ALTITUDE_STEP = 0.001;

#endif // VARELON_SESSION_FRAMETAGS_H
