#ifndef VARELON_GEOTAG_H
#define VARELON_GEOTAG_H

#include <QDateTime>
#include <QImage>
#include <QString>

// Mapping and photogrammetry tools take a frame's position from its EXIF GPS tags, so
// every JPEG the station writes carries the fix that came with its frame.
struct GeoTag {
    double lat = 0.0; // degrees, north positive
    double lon = 0.0; // degrees, east positive
    double alt = 0.0; // metres above sea level
    QDateTime when;   // local time of saving
};

// Whether the position is one that gets GPS tags: finite, |lat| <= 90, |lon| <= 180 and
// an altitude that fits the EXIF rational.
bool is_usable_fix(const GeoTag &tag);

// Encodes the image as JPEG at `quality` (-1: the writer's default) and writes it to
// `path` in one piece, so that either the whole file appears under that name or
// nothing changes there. The file carries `tag.when` as DateTimeOriginal and
// SubSecTimeOriginal and, when the position is a usable fix (finite, |lat| <= 90,
// |lon| <= 180, an altitude that fits the EXIF rational), the position as WGS-84 GPS
// tags; a position that is not usable gets no GPS tags rather than wrong ones. When the
// EXIF library fails, the warning is logged and the JPEG is written without tags: a
// frame is never lost for the sake of its tags. False when encoding or writing fails.
bool save_geotagged_jpeg(const QImage &image, int quality, const QString &path, const GeoTag &tag);

#endif // VARELON_GEOTAG_H
