/*
 * Works out the telescope's hour angle from the same clock reading and local sidereal time a tick
 * uses, formats hour angles, limits, right ascensions and declinations for the window, and
 * forecasts the hour-angle stop. forecast_hour_angle first tests the current second, then turns
 * the sidereal hours still to go into solar seconds to get an estimate. It hands that estimate to
 * first_second_met, which finds the exact second by running the same per-second test.
 */
#include "control/hour_angle.h"

#include "sky/clock.h"
#include "sky/sidereal.h"

#include <cmath>

namespace pavlune {

namespace {

constexpr qint64 second_ms = 1000;

double hour_angle_at(qint64 utc_ms, double longitude_east, double ra_hours)
{
    const sky_time s = sky_at(reading_at(utc_ms), longitude_east);
    return hour_angle_hours(s.lst_hours, ra_hours);
}

QString signed_minutes_text(double minutes)
{
    const qint64 m = std::llround(std::abs(minutes));
    // A value that rounds to zero minutes shows "+0:00", never "-0:00": -0.4 min rounds m to 0, so
    // the sign is '+'.
    const QChar sign = minutes < 0 && m != 0 ? QLatin1Char('-') : QLatin1Char('+');
    return QStringLiteral("%1%2:%3").arg(sign).arg(m / 60).arg(m % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

double hour_angle_hours(double lst_hours, double ra_hours)
{
    // fmod keeps the sign of lst - ra, so h starts in (-24, 24) and is folded into (-12, +12]. For
    // example, LST 1 h and RA 23 h give -22, plus 24 = +2 h, west of the meridian.
    double h = std::fmod(lst_hours - ra_hours, 24);
    if (h <= -12)
        h += 24;
    else if (h > 12)
        h -= 24;
    return h;
}

bool hour_angle_past(double hour_angle, double limit_minutes)
{
    // Compared in minutes, with equality counting as reached: 0.5 h is 30 min, which is past a
    // limit of 30 but not of 31.
    return hour_angle * 60 >= limit_minutes;
}

QString hour_angle_text(double hours)
{
    return signed_minutes_text(hours * 60);
}

QString hour_angle_seconds_text(double hours)
{
    const qint64 s = std::llround(std::abs(hours) * 3600);
    const QChar sign = hours < 0 && s != 0 ? QLatin1Char('-') : QLatin1Char('+');
    return QStringLiteral("%1%2:%3:%4")
        .arg(sign)
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString limit_text(double limit_minutes)
{
    return signed_minutes_text(limit_minutes);
}

std::pair<int, int> ra_to_minute(double ra_hours)
{
    // Rounds before wrapping, so 23h59m40s rounds to 1440 min and wraps to 0h00m. C++ % keeps a
    // negative sign, so the next line adds a day.
    const qint64 minutes = std::llround(ra_hours * 60) % 1440;
    const qint64 m = minutes < 0 ? minutes + 1440 : minutes;
    return {int(m / 60), int(m % 60)};
}

QString ra_text(double ra_hours)
{
    double h = std::fmod(ra_hours, 24);
    if (h < 0)
        h += 24;
    // Rounds to tenths of a second after the wrap and wraps again. A value just under 24 h that
    // rounds up to 864000 tenths shows 0h00m00.0s.
    const qint64 tenths = std::llround(h * 36000) % (24 * 36000);
    return QStringLiteral("%1h%2m%3.%4s")
        .arg(tenths / 36000)
        .arg(tenths / 600 % 60, 2, 10, QLatin1Char('0'))
        .arg(tenths / 10 % 60, 2, 10, QLatin1Char('0'))
        .arg(tenths % 10);
}

QString dec_text(double dec_degrees)
{
    // Same sign rule as the hour angle: a declination that rounds to 0″ shows '+'.
    const qint64 arcsec = std::llround(std::abs(dec_degrees) * 3600);
    return QStringLiteral("%1%2°%3′%4″")
        .arg(dec_degrees < 0 && arcsec != 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(arcsec / 3600, 2, 10, QLatin1Char('0'))
        .arg(arcsec / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(arcsec % 60, 2, 10, QLatin1Char('0'));
}

std::optional<stop_forecast> forecast_hour_angle(qint64 now_utc_ms, double longitude_east, double ra_hours,
                                                 double limit_minutes)
{
    const qint64 now_second = second_start(now_utc_ms);
    auto met = [&](qint64 s) { return hour_angle_past(hour_angle_at(s, longitude_east, ra_hours), limit_minutes); };
    if (met(now_second))
        return stop_forecast{now_second, 0};
    // A limit of +12 h and more is never reached: the hour angle turns to
    // -12 h there.
    const double to_go_hours = limit_minutes / 60 - hour_angle_at(now_second, longitude_east, ra_hours);
    // The estimate is only made for a distance strictly between 0 and 24 sidereal hours; outside
    // that range there is no forecast.
    if (to_go_hours <= 0 || to_go_hours >= 24)
        return std::nullopt;
    // Sidereal hours are converted to solar seconds by dividing by sidereal_rate, then floored to
    // a whole second so the search can start on a second boundary.
    const double solar_seconds = to_go_hours * 3600 / sidereal_rate;
    const qint64 estimate = now_second + static_cast<qint64>(std::floor(solar_seconds)) * second_ms;
    // The search never goes back before now_second, and the countdown is measured from now_utc_ms.
    return first_second_met(now_utc_ms, now_second, estimate, met);
}

}  // namespace pavlune
