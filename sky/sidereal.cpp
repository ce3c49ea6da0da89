#include "sky/sidereal.h"

#include "sky/clock.h"

#include <cmath>

namespace pavlune {

namespace {

// The program's value of pi, ten decimals; the sidereal times it has always
// shown depend on it.
constexpr double pi_value = 3.1415926536;
// Degrees per radian.
constexpr double degrees_per_radian = 180 / pi_value;
// Sidereal time at MJD 40000, in revolutions.
constexpr double sidereal_epoch_term = 0.671262;
// MJD of the epoch above.
constexpr double epoch_mjd = 40000;
// Julian Day of the MJD epoch (JD - MJD).
constexpr double mjd_offset = 2400000.5;

}  // namespace

sky_time sidereal_time(double jd_cut, double longitude_east)
{
    const double longitude = longitude_east / degrees_per_radian;  // radians
    const double mjd = jd_cut - mjd_offset;
    // Revolutions since the epoch, plus the longitude as a fraction of one.
    double r = sidereal_epoch_term + sidereal_rate * (mjd - epoch_mjd) + longitude / (2 * pi_value);
    // Fraction of a revolution, 0 <= r < 1 also before the epoch.
    r -= std::floor(r);
    const double angle = r * (2 * pi_value);  // radians

    sky_time s;
    s.lst_hours = degrees_per_radian * angle / 15;
    s.lst_whole_hour = std::floor(s.lst_hours);
    const double m = (s.lst_hours - s.lst_whole_hour) * 60;
    s.lst_whole_minute = std::floor(m);
    const double sec = (m - s.lst_whole_minute) * 60;
    // Rounded to the second; a 60 is shown as it is, not carried.
    s.lst_second = std::floor(sec + 0.5);
    s.text = QStringLiteral("恒星時 ") + two_digit_text(s.lst_whole_hour) + QLatin1Char(':')
           + two_digit_text(s.lst_whole_minute) + QLatin1Char(':') + two_digit_text(s.lst_second);
    return s;
}

sky_time sky_at(const clock_reading &reading, double longitude_east)
{
    return sidereal_time(jd_cut(julian_day(reading)), longitude_east);
}

QString two_digit_text(double n)
{
    // A blank and the digits: three characters for 10-99, two for 0-9.
    const QString rendered = QLatin1Char(' ') + QString::number(static_cast<long long>(n));
    if (rendered.size() == 3)
        return rendered.mid(1, 2);
    return QLatin1Char('0') + rendered.mid(1, 1);
}

}  // namespace pavlune
