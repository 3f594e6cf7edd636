#ifndef VARELON_SIM_GEOTRACK_H
#define VARELON_SIM_GEOTRACK_H

#include <QtGlobal>
#include <optional>
#include <vector>

// A position as the chunk header carries it: degrees, degrees, metres.
struct GeoPoint {
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
};

// When a frame is due (seconds after the run's first frame) and where the platform is then.
struct TrackPoint {
    double offset_s = 0.0;
    GeoPoint position;
};

// The timing and position of every frame of a run, by frame number within the run.
class Track {
public:
    virtual ~Track() = default;
    // Empty past the end of a finite track.
    virtual std::optional<TrackPoint> point(quint32 frame) const = 0;
};

// A steady flight at a fixed rate: counter-clockwise around the centre, starting due east
// of it. A radius of 0 keeps the platform hovering over the centre.
class CircleTrack : public Track {
public:
    CircleTrack(const GeoPoint &centre, double radius_m, double speed_mps, double fps);
    std::optional<TrackPoint> point(quint32 frame) const override;

private:
    GeoPoint centre_;
    double radius_m_;
    double speed_mps_;
    double fps_;
};

// A flight as it was recorded: its own timestamps and positions, frame by frame.
class RecordedTrack : public Track {
public:
    explicit RecordedTrack(std::vector<TrackPoint> points);
    std::optional<TrackPoint> point(quint32 frame) const override;

private:
    std::vector<TrackPoint> points_;
};

#endif // VARELON_SIM_GEOTRACK_H
