// Local mean sidereal time from the Julian Day and the east longitude.
//
// The object set in the window crosses the meridian when the local sidereal
// time equals its right ascension; the auto-stop compares the whole hour and
// whole minute kept here.
#pragma once

#include <QString>

namespace pavlune {

// Sidereal revolutions per mean solar day: as many sidereal seconds pass in
// one second of the clock. The sidereal time, its forecasts and every
// conversion between the two times use this one value.
inline constexpr double sidereal_rate = 1.002737909;

struct sky_time {
    double lst_hours = 0;         // 0 <= value < 24
    double lst_whole_hour = 0;    // 0-23
    double lst_whole_minute = 0;  // 0-59
    double lst_second = 0;        // rounded, 0-60 (the minute is not carried)
    QString text;                 // "恒星時 HH:MM:SS"
};

// jd_cut: the Julian Day cut to five decimals; longitude_east in degrees.
sky_time sidereal_time(double jd_cut, double longitude_east);

struct clock_reading;
// The sidereal time a tick shows at a clock reading: from its Julian Day,
// cut as the display cuts it. Forecasts and checks use this, so that they
// agree with the tick to the second.
sky_time sky_at(const clock_reading &reading, double longitude_east);

// Two digits for a whole number n >= 0: 0-9 with a leading zero.
QString two_digit_text(double n);

}  // namespace pavlune
