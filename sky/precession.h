// Catalogue positions (J2000) brought to the mean equinox of a date, the
// frame of the program's mean sidereal time: an object transits when the
// sidereal time equals its right ascension of date, not its J2000 one.
#pragma once

#include <QtGlobal>

#include <optional>

namespace pavlune {

struct equatorial {
    double ra_hours = 0;     // 0 <= value < 24
    double dec_degrees = 0;  // -90 to 90
};

// The position of a J2000.0 place for the mean equinox and equator of the
// date jd (a Julian Day; UT and TT differ by a minute, which moves a place
// by microseconds), by the IAU 2006 precession with the frame bias (ERFA).
equatorial of_date_from_j2000(const equatorial &j2000, double jd);

// The next instant from now_utc_ms at which the program's local sidereal
// time at longitude_east equals ra_hours: the object's transit, as the
// program's clock counts it. UTC milliseconds.
qint64 next_transit_utc_ms(qint64 now_utc_ms, double longitude_east, double ra_hours);

// How high an object of declination dec_degrees stands at its transit, seen
// from latitude_degrees (north positive): 90 minus their difference, in
// degrees; 0 or less when it never rises there.
double transit_altitude(double dec_degrees, double latitude_degrees);

// Whether the object never sets there (circumpolar).
bool never_sets(double dec_degrees, double latitude_degrees);

}  // namespace pavlune
