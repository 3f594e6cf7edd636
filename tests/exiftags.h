#ifndef VARELON_EXIFTAGS_H
#define VARELON_EXIFTAGS_H

// Reads back the EXIF tags of a written image with the EXIF library, for the tests of
// the recorder and of the operator's snapshot.

#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <exiv2/exiv2.hpp>

namespace exiftags {

struct Tags {
    // Every EXIF tag by its key ("Exif.GPSInfo.GPSLatitudeRef"), as the library prints it.
    QMap<QString, QString> text;
    // The components of every unsigned rational tag (all GPS numbers), each as its quotient.
    QMap<QString, QList<double>> rationals;
    // The library's error when the file could not be read.
    QString error;

    QStringList gps_keys() const { return text.keys().filter(QStringLiteral("Exif.GPSInfo.")); }

    // Degrees, minutes and seconds of a GPS angle as decimal degrees.
    double degrees(const QString &key) const
    {
        const QList<double> dms = rationals.value(key);
        return dms.size() == 3 ? dms[0] + dms[1] / 60.0 + dms[2] / 3600.0 : -1.0;
    }
};

inline Tags read(const QString &path)
{
    Tags tags;
    try {
        const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        for (const Exiv2::Exifdatum &datum : image->exifData()) {
            const QString key = QString::fromStdString(datum.key());
            tags.text.insert(key, QString::fromStdString(datum.toString()));
            const auto *rationals = dynamic_cast<const Exiv2::URationalValue *>(&datum.value());
            if (!rationals)
                continue;
            QList<double> quotients;
            for (const Exiv2::URational &r : rationals->value_)
                quotients << double(r.first) / double(r.second);
            tags.rationals.insert(key, quotients);
        }
    } catch (const std::exception &e) {
        tags.error = QString::fromLocal8Bit(e.what());
    }
    return tags;
}

} // namespace exiftags

#endif // VARELON_EXIFTAGS_H
