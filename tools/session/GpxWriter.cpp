/*
 * Supplies TrackWriter's four hooks with GPX markup: the header opens the document and a track
 * titled with the escaped session name, a segment's first point opens a trkseg that end_segment
 * closes, and the footer closes track and document, so the markup nests only when the hooks come
 * in that order.
 */
#include "GpxWriter.h"
#include "CsvLog.h"

void GpxWriter::write_header()
{
    write(QStringLiteral(
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<gpx version=\"1.1\" creator=\"varelon_session\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
              " <metadata><name>%1</name></metadata>\n"
              " <trk>\n"
              "  <name>%1</name>\n")
              .arg(xml_escaped(name())));
}

void GpxWriter::write_point(const TrackPoint &point, bool first_of_segment)
{
    if (first_of_segment)
        write(QStringLiteral("  <trkseg>\n"));
    // Numbers use the same shortest form as the CSV log.
    write(QStringLiteral("   <trkpt lat=\"%1\" lon=\"%2\"><ele>%3</ele><time>%4</time></trkpt>\n")
              .arg(shortest_number(point.lat), shortest_number(point.lon), shortest_number(point.alt),
                   utc_text(point.time_ms)));
}

void GpxWriter::end_segment()
{
    write(QStringLiteral("  </trkseg>\n"));
}

void GpxWriter::write_footer()
{
    write(QStringLiteral(" </trk>\n</gpx>\n"));
}
