// The telescope's own hour angle: where the mount points, against the local
// sidereal time the window shows. The stop by the hour angle (mode 4) and its
// countdown are worked out here, from the same sidereal time the ticks use.
#pragma once

#include "control/countdown.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

namespace pavlune {

// The limit may lie this far on either side of the meridian, in minutes:
// up to the minute before the anti-meridian, where the hour angle jumps from
// +12 h to -12 h and a limit there would never be met.
inline constexpr double hour_angle_limit_max_minutes = 719;

// LST - RA in hours, wrapped to more than -12 and up to +12: negative east
// of the meridian (still rising), positive west of it. The same in both
// hemispheres and at every longitude: the longitude is in the LST already.
double hour_angle_hours(double lst_hours, double ra_hours);

// Whether the hour angle has reached a limit given in minutes past the
// meridian.
bool hour_angle_past(double hour_angle, double limit_minutes);

// "+0:20", "-1:05", "+0:00": an hour angle or a limit in hours and minutes,
// the minutes rounded.
QString hour_angle_text(double hours);
// The same to the second, "+0:04:45", where a minute is too coarse (the
// hour angle now, a few minutes from the limit).
QString hour_angle_seconds_text(double hours);
// The same for a limit given in minutes.
QString limit_text(double limit_minutes);

// A right ascension in hours as the boxes take it: whole hours and minutes,
// rounded to the nearest minute (23h59m40s is 0h00m).
std::pair<int, int> ra_to_minute(double ra_hours);
// "5h35m17.3s".
QString ra_text(double ra_hours);
// "+22°00′52″".
QString dec_text(double dec_degrees);

// When a telescope that keeps pointing at ra_hours reaches the limit, seen at
// now_utc_ms: the first clock second from now whose tick sees it there (its
// sidereal time from the tick's own reading); now when it is there already.
std::optional<stop_forecast> forecast_hour_angle(qint64 now_utc_ms, double longitude_east, double ra_hours,
                                                 double limit_minutes);

}  // namespace pavlune
