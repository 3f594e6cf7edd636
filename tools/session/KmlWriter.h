#ifndef VARELON_SESSION_KMLWRITER_H
#define VARELON_SESSION_KMLWRITER_H

#include "TrackText.h"

#include <optional>

// KML 2.2: the track as a placemark of LineStrings at absolute altitude, one per
// segment, then placemarks at its start and its end. A segment of a single point has no
// line to draw and becomes a Point.
class KmlWriter : public TrackWriter {
public:
    using TrackWriter::TrackWriter;

protected:
    void write_header() override;
    void write_point(const TrackPoint &point, bool first_of_segment) override;
    void end_segment() override;
    void write_footer() override;

private:
    void write_placemark(const QString &label, const TrackPoint &point);

    std::optional<TrackPoint> first_;
    TrackPoint last_;
    // The first point of the open segment while it is the only one.
    std::optional<TrackPoint> lone_;
};

#endif // VARELON_SESSION_KMLWRITER_H
