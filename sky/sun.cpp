#include "sky/sun.h"

#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace pavlune {

namespace {

constexpr double radians_per_degree = std::numbers::pi / 180;
// Julian Day of 1970-01-01 00:00 UTC, where the program's clock counts from.
constexpr double jd_of_unix_epoch = 2440587.5;
constexpr qint64 ms_per_day = 86400000;

// The fastest the Sun's altitude can change, in degrees a millisecond: the
// Sun's hour angle turns 360 degrees a solar day (0.25 degrees a minute)
// and its declination changes by less than half a degree a day; a little
// over both. The search steps as far as the altitude still to go allows at
// this pace, so it cannot step over a crossing of the altitude.
constexpr double fastest_altitude_change = 0.26 / 60000;
// The step near the altitude, and how closely the moment is found.
constexpr qint64 least_step_ms = 5 * 60 * 1000;
constexpr qint64 moment_precision_ms = 100;
// How far ahead the Sun is looked at to tell climbing from sinking.
constexpr qint64 climb_look_ms = 60 * 1000;

}  // namespace

double sun_altitude_deg(qint64 utc_ms, double latitude_deg, double longitude_east_deg)
{
    // UTC as ERFA takes it: the Julian Day of the day's 0 h and the fraction
    // of the day (the program's clock, like the system's, has no leap
    // seconds: its days are all 86400 s).
    const qint64 day = utc_ms >= 0 ? utc_ms / ms_per_day : -((-utc_ms + ms_per_day - 1) / ms_per_day);
    const double utc1 = jd_of_unix_epoch + double(day);
    const double utc2 = double(utc_ms - day * ms_per_day) / double(ms_per_day);

    // The observer's place and motion in the solar system at that moment
    // (the Earth's from eraEpv00, the site's on the turning Earth), and
    // the frame of the site's sky. No air pressure: no refraction.
    eraASTROM astrom;
    double equation_of_origins = 0;
    const int status = eraApco13(utc1, utc2, 0.0, longitude_east_deg * radians_per_degree,
                                 latitude_deg * radians_per_degree, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                 &astrom, &equation_of_origins);
    // +1 is ERFA's "dubious year": a date past the leap seconds it knows of
    // (from 2027 on for Debian 12's liberfa). The leap seconds to come move
    // the Sun by seconds of time, not a hundredth of a degree: computed as
    // usual. Only a negative status is a date it cannot take.
    if (status < 0)
        return std::numeric_limits<double>::quiet_NaN();

    // The Sun seen from the site: opposite the site's direction from the
    // Sun. The Sun moves a few kilometres in the light's eight minutes
    // (under a hundredth of a second of arc), so its place now is the place
    // the light left. Aberration by the site's own motion (the Earth's orbit
    // and its turning) then gives where it is seen. Light bending by the Sun
    // does not apply to the Sun itself.
    double geometric[3] = {-astrom.eh[0], -astrom.eh[1], -astrom.eh[2]};
    double seen[3];
    eraAb(geometric, astrom.v, astrom.em, astrom.bm1, seen);
    // Into the celestial intermediate frame, then the site's horizon.
    double intermediate[3];
    eraRxp(astrom.bpn, seen, intermediate);
    double ri = 0;
    double di = 0;
    eraC2s(intermediate, &ri, &di);
    double azimuth = 0;
    double zenith_distance = 0;
    double hour_angle = 0;
    double declination = 0;
    double right_ascension = 0;
    eraAtioq(ri, di, &astrom, &azimuth, &zenith_distance, &hour_angle, &declination, &right_ascension);
    return 90 - zenith_distance / radians_per_degree;
}

dawn_forecast next_dawn(qint64 from_utc_ms, double latitude_deg, double longitude_east_deg, double altitude_deg)
{
    // How far the Sun stands above the altitude (below it: negative).
    const auto above = [&](qint64 utc_ms) {
        return sun_altitude_deg(utc_ms, latitude_deg, longitude_east_deg) - altitude_deg;
    };

    dawn_forecast forecast;
    const double now = above(from_utc_ms);
    if (std::isnan(now))
        return forecast;
    const bool above_now = now >= 0;
    const bool climbing = above_now && above(from_utc_ms + climb_look_ms) > now;

    // Through the next 24 hours for the first step that starts below the
    // altitude and ends at or above it.
    const qint64 end = from_utc_ms + dawn_search_ms;
    bool went_below = !above_now;
    qint64 t = from_utc_ms;
    double at_t = now;
    qint64 below_ms = 0;
    qint64 reached_ms = 0;
    bool crossed = false;
    while (t < end) {
        const qint64 to_go = std::llround(std::abs(at_t) / fastest_altitude_change);
        const qint64 next = std::min(end, t + std::max(least_step_ms, to_go));
        const double at_next = above(next);
        if (std::isnan(at_next))
            return forecast;
        if (at_t < 0 && at_next >= 0) {
            crossed = true;
            below_ms = t;
            reached_ms = next;
            break;
        }
        went_below = went_below || at_next < 0;
        t = next;
        at_t = at_next;
    }

    if (above_now && !went_below) {
        // Above it for all the 24 hours: no night here.
        forecast.sun_already_above = true;
        return forecast;
    }
    if (climbing) {
        // Risen through it this morning: this night's dawn is past.
        forecast.what = dawn_forecast::kind::at;
        forecast.utc_ms = from_utc_ms;
        forecast.sun_already_above = true;
        return forecast;
    }
    if (!crossed)
        return forecast;

    // Halve the step until the moment is known closely enough; the moment
    // given is the first found at or above the altitude.
    while (reached_ms - below_ms > moment_precision_ms) {
        const qint64 middle = below_ms + (reached_ms - below_ms) / 2;
        const double at_middle = above(middle);
        if (std::isnan(at_middle))
            return forecast;
        if (at_middle >= 0)
            reached_ms = middle;
        else
            below_ms = middle;
    }
    forecast.what = dawn_forecast::kind::at;
    forecast.utc_ms = reached_ms;
    return forecast;
}

}  // namespace pavlune
