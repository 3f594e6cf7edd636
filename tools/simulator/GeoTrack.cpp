/*
 * Computes each frame's due time and position: CircleTrack from the frame number and flight
 * parameters, RecordedTrack by looking up a stored point.
 */
#include "GeoTrack.h"

#include <QtMath>
#include <cmath>
#include <utility>

namespace {

constexpr double EARTH_RADIUS_M = 6371000.0;

} // namespace

CircleTrack::CircleTrack(const GeoPoint &centre, double radius_m, double speed_mps, double fps)
    : centre_(centre), radius_m_(radius_m), speed_mps_(speed_mps), fps_(fps)
{
}

std::optional<TrackPoint> CircleTrack::point(quint32 frame) const
{
    const double t = frame / fps_;
    // The angle is arc length over radius: 10 m/s on a 100 m circle gives 0.1 rad after one
    // second; a radius of 0 stays at the centre.
    const double angle = radius_m_ > 0.0 ? speed_mps_ * t / radius_m_ : 0.0;
    const double north_m = radius_m_ * std::sin(angle);
    const double east_m = radius_m_ * std::cos(angle);
    // Metres to degrees on a sphere: plenty for circles of a few kilometres.
    const double metres_per_lon_radian = EARTH_RADIUS_M * std::cos(qDegreesToRadians(centre_.lat));
    TrackPoint p;
    p.offset_s = t;
    p.position.lat = centre_.lat + qRadiansToDegrees(north_m / EARTH_RADIUS_M);
    p.position.lon = centre_.lon + qRadiansToDegrees(east_m / metres_per_lon_radian);
    p.position.alt = centre_.alt;
    return p;
}

RecordedTrack::RecordedTrack(std::vector<TrackPoint> points) : points_(std::move(points)) {}

std::optional<TrackPoint> RecordedTrack::point(quint32 frame) const
{
    if (frame >= points_.size())
        return std::nullopt;
    return points_[frame];
}
