// The Sun's altitude, and the night's dawn: the moment the Sun rises
// through a chosen altitude below the horizon (-18 astronomical,
// -12 nautical, -6 civil, or any altitude the user gives).
//
// Altitudes here are geometric: the centre of the Sun as it would stand
// without the air's refraction (twilight is counted so). The place of the
// Sun is ERFA's: the Earth from its own ephemeris, the observer's site on
// it, aberration, precession-nutation and the Earth's rotation (UT1 taken
// as UTC, no polar motion: a second of time and a few metres, well under
// a hundredth of a degree).
#pragma once

#include <QtGlobal>

namespace pavlune {

// The Sun's geometric altitude in degrees at utc_ms (the program's clock:
// UTC milliseconds since 1970), seen from latitude_deg (north positive) and
// longitude_east_deg (east positive). NaN only for dates ERFA cannot take
// (thousands of years away); a date past the leap-second table ERFA was
// built with ("dubious year", 2027 on for Debian 12's liberfa) is
// computed as usual.
double sun_altitude_deg(qint64 utc_ms, double latitude_deg, double longitude_east_deg);

struct dawn_forecast {
    enum class kind {
        at,            // utc_ms is the night's dawn
        none_tonight,  // no dawn within the next 24 hours
    };
    kind what = kind::none_tonight;
    // at: the first moment (to a tenth of a second) at which the Sun
    // stands at or above the altitude, having been below it just before.
    // When the night is already over (sun_already_above with what == at)
    // the moment asked about itself: dawn is now.
    qint64 utc_ms = 0;
    // The night this moment belongs to is already over: the Sun stands at
    // or above the altitude and is still climbing (it has risen through it
    // this morning), or it stays above it for all the next 24 hours (a
    // summer night far north or south: what is then none_tonight).
    // A Sun above the altitude but sinking (an evening before the sky is
    // dark enough) is not this: the night lies ahead and its dawn is
    // forecast as usual.
    bool sun_already_above = false;
};

// How far next_dawn looks ahead.
inline constexpr qint64 dawn_search_ms = 24 * 3600 * 1000;

// The night's dawn seen from a moment: the first moment at or after
// from_utc_ms when the Sun rises through altitude_deg, searched over the
// next 24 hours; none_tonight when it never does there (the Sun stays
// above it, as in a polar summer, or never climbs to it, as in a polar
// winter). See dawn_forecast for a Sun already above the altitude.
//
// The search steps through the 24 hours as far at a time as the Sun's
// altitude, at its fastest, could not reach the altitude in (five minutes
// at the least, near it), then halves the step holding the crossing down
// to a tenth of a second: some thirty altitudes a call. A Sun that climbs
// through the altitude and sinks back within five minutes (its highest
// point grazing the altitude, near the edge of the polar seasons) can be
// missed; no dawn worth the name lasts that short.
dawn_forecast next_dawn(qint64 from_utc_ms, double latitude_deg, double longitude_east_deg, double altitude_deg);

}  // namespace pavlune
