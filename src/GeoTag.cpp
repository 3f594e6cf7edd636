#include "GeoTag.h"

#include <QBuffer>
#include <QByteArray>
#include <QByteArrayView>
#include <QDebug>
#include <QSaveFile>
#include <cmath>
#include <cstdint>
#include <exiv2/exiv2.hpp>
#include <initializer_list>
#include <limits>
#include <string>

namespace {

// Seconds of arc are stored in units of 1/10000": about 3 mm on the ground, far below
// what the platform's GPS resolves, and 180 degrees still fit the 32-bit numerator.
constexpr uint64_t SECONDS_DENOMINATOR = 10000;
constexpr uint64_t UNITS_PER_MINUTE = 60 * SECONDS_DENOMINATOR;
constexpr uint64_t UNITS_PER_DEGREE = 60 * UNITS_PER_MINUTE;
// Altitude in millimetres; the largest magnitude whose numerator fits 32 bits.
constexpr uint64_t ALTITUDE_DENOMINATOR = 1000;
constexpr double MAX_ABS_ALTITUDE_M = double(std::numeric_limits<uint32_t>::max()) / ALTITUDE_DENOMINATOR;

// "d/1 m/1 s/10000" for the magnitude of an angle. The angle is rounded once, in the
// smallest unit, so the seconds can never round up to 60.
std::string dms_text(double degrees)
{
    const auto units = static_cast<uint64_t>(std::llround(std::fabs(degrees) * double(UNITS_PER_DEGREE)));
    return std::to_string(units / UNITS_PER_DEGREE) + "/1 "
        + std::to_string(units % UNITS_PER_DEGREE / UNITS_PER_MINUTE) + "/1 "
        + std::to_string(units % UNITS_PER_MINUTE) + "/" + std::to_string(SECONDS_DENOMINATOR);
}

std::string altitude_text(double metres)
{
    return std::to_string(std::llround(std::fabs(metres) * double(ALTITUDE_DENOMINATOR))) + "/"
        + std::to_string(ALTITUDE_DENOMINATOR);
}

void set_tag(Exiv2::ExifData &exif, const char *key, Exiv2::TypeId type, const std::string &text)
{
    const auto value = Exiv2::Value::create(type); // the library's smart pointer, named by auto alone
    value->read(text);
    exif[key].setValue(value.get());
}

void set_position(Exiv2::ExifData &exif, const GeoTag &tag)
{
    set_tag(exif, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, "2 3 0 0");
    set_tag(exif, "Exif.GPSInfo.GPSLatitudeRef", Exiv2::asciiString, tag.lat < 0 ? "S" : "N");
    set_tag(exif, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, dms_text(tag.lat));
    set_tag(exif, "Exif.GPSInfo.GPSLongitudeRef", Exiv2::asciiString, tag.lon < 0 ? "W" : "E");
    set_tag(exif, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, dms_text(tag.lon));
    set_tag(exif, "Exif.GPSInfo.GPSAltitudeRef", Exiv2::unsignedByte, tag.alt < 0 ? "1" : "0");
    set_tag(exif, "Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational, altitude_text(tag.alt));
    set_tag(exif, "Exif.GPSInfo.GPSMapDatum", Exiv2::asciiString, "WGS-84");
}

void set_time(Exiv2::ExifData &exif, const QDateTime &when)
{
    set_tag(exif, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString,
            when.toString(QStringLiteral("yyyy:MM:dd hh:mm:ss")).toStdString());
    set_tag(exif, "Exif.Photo.SubSecTimeOriginal", Exiv2::asciiString,
            when.toString(QStringLiteral("zzz")).toStdString());
}

// The tags as a JPEG APP1 segment: marker, big-endian length, the EXIF header and the
// TIFF structure that the library encodes. Empty when the library fails: the frame is
// then written without tags.
QByteArray exif_segment(const GeoTag &tag)
{
    try {
        Exiv2::ExifData exif;
        if (is_usable_fix(tag))
            set_position(exif, tag);
        set_time(exif, tag.when);
        Exiv2::Blob tiff;
        Exiv2::ExifParser::encode(tiff, Exiv2::littleEndian, exif);
        // A handful of tags: a few hundred bytes, far below the segment's 64 KiB limit.
        const QByteArray header("Exif\0\0", 6);
        const qsizetype length = 2 + header.size() + qsizetype(tiff.size());
        return QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + header
            + QByteArray(reinterpret_cast<const char *>(tiff.data()), qsizetype(tiff.size()));
    } catch (const std::exception &error) {
        // The library reports its failures by throwing; none of them leaves this module.
        qWarning() << "EXIF标签写入失败，图像不带标签保存:" << QString::fromLocal8Bit(error.what());
        return {};
    }
}

// Where the EXIF segment goes: after the JFIF header, which must stay first, or right
// after the start-of-image marker when there is none.
qsizetype exif_position(const QByteArray &jpeg)
{
    constexpr qsizetype AFTER_SOI = 2;
    if (jpeg.size() < AFTER_SOI + 4 || uchar(jpeg[2]) != 0xFF || uchar(jpeg[3]) != 0xE0)
        return AFTER_SOI;
    const qsizetype after_jfif = AFTER_SOI + 2 + (uchar(jpeg[4]) << 8 | uchar(jpeg[5]));
    return after_jfif <= jpeg.size() ? after_jfif : AFTER_SOI;
}

QByteArray encode_jpeg(const QImage &image, int quality)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPEG", quality))
        return {};
    return jpeg;
}

// Written beside the final name and renamed over it, so that a crash or a full disk
// half-way never leaves a truncated file under that name. Unbuffered and counted: a
// buffered QSaveFile lets a short final write through commit().
bool write_whole_file(const QString &path, std::initializer_list<QByteArrayView> parts)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    for (const QByteArrayView part : parts) {
        if (file.write(part.data(), part.size()) != part.size())
            return false;
    }
    return file.commit();
}

} // namespace

// NaN fails every comparison and infinities exceed every bound, so this also keeps
// out the non-finite values.
bool is_usable_fix(const GeoTag &tag)
{
    return std::fabs(tag.lat) <= 90.0 && std::fabs(tag.lon) <= 180.0 && std::fabs(tag.alt) <= MAX_ABS_ALTITUDE_M;
}

// The segment is written between the two halves of the encoded JPEG instead of being
// spliced into a copy of it: a new buffer the size of a 1080p frame costs as much as a
// fifth of the encoding, and letting the library rewrite the whole JPEG in memory
// doubled the cost of saving a frame.
bool save_geotagged_jpeg(const QImage &image, int quality, const QString &path, const GeoTag &tag)
{
    const QByteArray jpeg = encode_jpeg(image, quality);
    if (jpeg.isEmpty())
        return false;
    const QByteArrayView bytes(jpeg);
    const qsizetype at = exif_position(jpeg);
    return write_whole_file(path, {bytes.first(at), exif_segment(tag), bytes.sliced(at)});
}
