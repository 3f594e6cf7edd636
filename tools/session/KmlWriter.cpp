/*
 * Turns the points into KML, drawing each segment as a LineString once it has a second point.
 * lone_ holds a segment's first point unwritten; the second point writes the line's opening with
 * it, and end_segment either closes the line or, if lone_ is still set, writes that point alone.
 * first_ and last_ follow the whole track for the Start and End placemarks in the footer.
 */
#include "KmlWriter.h"
#include "CsvLog.h"

namespace {

QString coordinates(const TrackPoint &point)
{
    // KML orders a coordinate as longitude, latitude, altitude.
    return QStringLiteral("%1,%2,%3").arg(shortest_number(point.lon), shortest_number(point.lat),
                                          shortest_number(point.alt));
}

QString point_geometry(const TrackPoint &point)
{
    return QStringLiteral("<Point><altitudeMode>absolute</altitudeMode><coordinates>%1</coordinates></Point>")
        .arg(coordinates(point));
}

} // namespace

void KmlWriter::write_header()
{
    write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
                         "<Document>\n"
                         " <name>%1</name>\n"
                         " <Placemark>\n"
                         "  <name>Track</name>\n"
                         "  <MultiGeometry>\n")
              .arg(xml_escaped(name())));
}

void KmlWriter::write_point(const TrackPoint &point, bool first_of_segment)
{
    // Set once for the whole track, while last_ changes with every point.
    if (!first_)
        first_ = point;
    last_ = point;
    if (first_of_segment) {
        lone_ = point;
        return;
    }
    if (lone_) {
        write(QStringLiteral("   <LineString><altitudeMode>absolute</altitudeMode><coordinates>\n    %1\n")
                  .arg(coordinates(*lone_)));
        lone_.reset();
    }
    write(QStringLiteral("    %1\n").arg(coordinates(point)));
}

void KmlWriter::end_segment()
{
    if (lone_)
        write(QStringLiteral("   %1\n").arg(point_geometry(*lone_)));
    else
        write(QStringLiteral("   </coordinates></LineString>\n"));
    lone_.reset();
}

void KmlWriter::write_footer()
{
    write(QStringLiteral("  </MultiGeometry>\n </Placemark>\n"));
    // No placemarks when no point was written, since last_ would then be a default point.
    if (first_) {
        write_placemark(QStringLiteral("Start"), *first_);
        write_placemark(QStringLiteral("End"), last_);
    }
    write(QStringLiteral("</Document>\n</kml>\n"));
}

void KmlWriter::write_placemark(const QString &label, const TrackPoint &point)
{
    write(QStringLiteral(" <Placemark>\n  <name>%1</name>\n  <TimeStamp><when>%2</when></TimeStamp>\n  %3\n"
                         " </Placemark>\n")
              .arg(label, utc_text(point.time_ms), point_geometry(point)));
}
