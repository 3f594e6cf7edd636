#include "FrameTags.h"

#include <QDateTime>
#include <QFile>
#include <cmath>
#include <exiv2/exiv2.hpp>
#include <optional>

namespace {

const Exiv2::URationalValue *rationals(const Exiv2::ExifData &exif, const char *key, size_t count)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end())
        return nullptr;
    const auto *value = dynamic_cast<const Exiv2::URationalValue *>(&found->value());
    if (!value || value->value_.size() != count)
        return nullptr;
    for (const Exiv2::URational &r : value->value_) {
        if (r.second == 0)
            return nullptr;
    }
    return value;
}

std::string text_of(const Exiv2::ExifData &exif, const char *key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    return found == exif.end() ? std::string() : found->toString();
}

// Degrees, minutes and seconds as one quotient of whole numbers where the degrees and
// minutes are whole, so that the recorder's angle comes back as the same double that a
// single division of its units gives; other writers' fractions are summed.
std::optional<double> angle(const Exiv2::ExifData &exif, const char *key, const char *ref_key, char negative)
{
    const Exiv2::URationalValue *dms = rationals(exif, key, 3);
    const std::string ref = text_of(exif, ref_key);
    if (!dms || ref.empty())
        return std::nullopt;
    const Exiv2::URational &d = dms->value_[0];
    const Exiv2::URational &m = dms->value_[1];
    const Exiv2::URational &s = dms->value_[2];
    double degrees = 0.0;
    if (d.second == 1 && m.second == 1) {
        const double denominator = 3600.0 * s.second;
        degrees = (double(d.first) * 3600.0 * s.second + double(m.first) * 60.0 * s.second + s.first) / denominator;
    } else {
        degrees = double(d.first) / d.second + double(m.first) / m.second / 60.0 + double(s.first) / s.second / 3600.0;
    }
    return ref[0] == negative ? -degrees : degrees;
}

void read_position(const Exiv2::ExifData &exif, FrameTags &tags)
{
    const std::optional<double> lat = angle(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S');
    const std::optional<double> lon = angle(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W');
    const Exiv2::URationalValue *alt = rationals(exif, "Exif.GPSInfo.GPSAltitude", 1);
    if (!lat || !lon || !alt)
        return;
    const double metres = double(alt->value_[0].first) / alt->value_[0].second;
    tags.has_position = true;
    tags.lat = *lat;
    tags.lon = *lon;
    tags.alt = text_of(exif, "Exif.GPSInfo.GPSAltitudeRef") == "1" ? -metres : metres;
}

// DateTimeOriginal is local time; SubSecTimeOriginal its decimal fraction of a second.
void read_time(const Exiv2::ExifData &exif, FrameTags &tags)
{
    const QDateTime when = QDateTime::fromString(QString::fromStdString(text_of(exif, "Exif.Photo.DateTimeOriginal")),
                                                 QStringLiteral("yyyy:MM:dd hh:mm:ss"));
    if (!when.isValid())
        return;
    const QString sub_sec = QString::fromStdString(text_of(exif, "Exif.Photo.SubSecTimeOriginal")).trimmed();
    bool ok = true;
    const double fraction = sub_sec.isEmpty() ? 0.0 : (QStringLiteral("0.") + sub_sec).toDouble(&ok);
    if (!ok)
        return;
    tags.has_time = true;
    tags.time_ms = when.toMSecsSinceEpoch() + std::llround(fraction * 1000.0);
}

} // namespace

FrameTags read_frame_tags(const QString &path)
{
    FrameTags tags;
    try {
        // The library's warnings about damaged files would interleave with the report.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        const auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        read_position(image->exifData(), tags);
        read_time(image->exifData(), tags);
    } catch (const std::exception &error) {
        // The library reports unreadable files by throwing; none of that leaves here.
        tags.error = QString::fromLocal8Bit(error.what());
    }
    return tags;
}
