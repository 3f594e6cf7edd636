#ifndef VARELON_SESSION_GPXWRITER_H
#define VARELON_SESSION_GPXWRITER_H

#include "TrackText.h"

// GPX 1.1: one track named after the session, its segments, and per point the latitude,
// longitude, elevation and UTC time with milliseconds.
class GpxWriter : public TrackWriter {
public:
    using TrackWriter::TrackWriter;

protected:
    void write_header() override;
    void write_point(const TrackPoint &point, bool first_of_segment) override;
    void end_segment() override;
    void write_footer() override;
};

#endif // VARELON_SESSION_GPXWRITER_H
