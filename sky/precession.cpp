#include "sky/precession.h"

#include "sky/clock.h"
#include "sky/sidereal.h"

#include <erfa.h>

#include <cmath>
#include <numbers>

namespace pavlune {

namespace {

constexpr double radians_per_hour = std::numbers::pi / 12;
constexpr double radians_per_degree = std::numbers::pi / 180;
// Julian Day of 1970-01-01 00:00 UTC, where the program's clock counts from.
constexpr double jd_of_unix_epoch = 2440587.5;
constexpr double ms_per_day = 86400000.0;

}  // namespace

equatorial of_date_from_j2000(const equatorial &j2000, double jd)
{
    // The unit vector of the J2000 place, turned by the bias-precession
    // matrix from the GCRS to the mean equator and equinox of the date.
    double v[3];
    eraS2c(j2000.ra_hours * radians_per_hour, j2000.dec_degrees * radians_per_degree, v);
    double rbp[3][3];
    eraPmat06(jd, 0, rbp);
    double w[3];
    eraRxp(rbp, v, w);
    double ra = 0;
    double dec = 0;
    eraC2s(w, &ra, &dec);
    equatorial of_date{eraAnp(ra) / radians_per_hour, dec / radians_per_degree};
    if (of_date.ra_hours >= 24)
        of_date.ra_hours -= 24;
    return of_date;
}

qint64 next_transit_utc_ms(qint64 now_utc_ms, double longitude_east, double ra_hours)
{
    // The local sidereal time now, from the same formula the display uses
    // but with the Julian Day uncut, and the sidereal hours to go turned
    // into hours of the clock.
    const double jd = jd_of_unix_epoch + now_utc_ms / ms_per_day;
    const sky_time now = sidereal_time(jd, longitude_east);
    double sidereal_hours = std::fmod(ra_hours - now.lst_hours, 24);
    if (sidereal_hours < 0)
        sidereal_hours += 24;
    return now_utc_ms + std::llround(sidereal_hours / sidereal_rate * 3600000);
}

double transit_altitude(double dec_degrees, double latitude_degrees)
{
    return 90 - std::abs(latitude_degrees - dec_degrees);
}

bool never_sets(double dec_degrees, double latitude_degrees)
{
    return latitude_degrees >= 0 ? dec_degrees > 90 - latitude_degrees : dec_degrees < -90 - latitude_degrees;
}

}  // namespace pavlune
