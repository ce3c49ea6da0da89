// Reading the wall clock and turning the reading into a Julian Day.
//
// The program's local clock runs at UT + 9 h (Japan time) whatever the
// machine's time-zone setting says. A reading is kept as the two texts the
// window shows plus the six numbers taken from them by fixed character
// positions, so the displays, the Julian Day and the stop checks of one tick
// all come from the same instant.
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace pavlune {

// Milliseconds since 1970-01-01 00:00 UTC. The window reads the time through
// this seam so that tests can set the instant.
using clock_source = std::function<qint64()>;

// The machine's wall clock, in UTC.
clock_source system_clock();

// The program's clock: the wall clock, unless a test gives the program
// another time through the environment (for tests only):
//   PAVLUNE_CLOCK_OFFSET_MS  milliseconds added to the wall clock;
//   PAVLUNE_CLOCK_RATE       how fast the clock runs from the start (1 the
//                            wall clock's pace, 60 a minute each second).
// Without them, or with values that are no numbers, the wall clock.
clock_source program_clock();

// Milliseconds of a clock that only ever runs forward at the rate of real
// time, whatever is done to the wall clock (a time sync, a clock set by
// hand): for counting how long something has taken. Its zero means nothing.
clock_source elapsed_clock();
// The elapsed clock at the pace PAVLUNE_CLOCK_RATE gives the program's
// clock (for tests only, as above); the elapsed clock without it.
clock_source program_elapsed_clock();

// Local time is UT + 9 hours.
inline constexpr qint64 local_offset_ms = 9 * 3600 * 1000;

// The start of the clock second that holds utc_ms (before 1970 too).
inline constexpr qint64 second_start(qint64 utc_ms)
{
    return utc_ms - ((utc_ms % 1000) + 1000) % 1000;
}

struct clock_reading {
    QString date_text;  // "YYYY/MM/DD"
    QString time_text;  // "HH:MM:SS", 24-hour clock
    double year = 0;
    double month = 0;
    double day = 0;
    double hour = 0;
    double minute = 0;
    double second = 0;
};

// The leading decimal number of a text: blanks skipped, then an optional
// sign, digits and an optional point with more digits; nothing when no digit
// stands at the start. The text is first brought to its compatibility form
// (Unicode NFKC), so full-width digits, point, minus and blank typed with a
// Japanese input method read as their ASCII forms. The point is always ".",
// whatever the locale. No exponent and no hexadecimal are read; a number too
// large for a double gives the largest double of its sign.
std::optional<double> leading_number(const QString &text);

// The leading number of a text, 0 when there is none.
double lenient_number(const QString &text);

// The reading of one instant given in UTC milliseconds.
clock_reading reading_at(qint64 utc_ms);

// Samples the clock once.
clock_reading read_clock(const clock_source &clock);

// Modified Julian Day of 0 h on a civil date; the Julian calendar before
// 1582.78 (decimal year), the Gregorian after.
double mjd_at_midnight(double year, double month, double day);

// Julian Day of the sampled instant (UT, from the UT + 9 h reading).
double julian_day(const clock_reading &reading);

// The JD cut (not rounded) to five decimals, as the sidereal time takes it.
double jd_cut(double jd);

// "ﾕﾘｳｽ日 " and the JD rounded to five decimals.
QString jd_text(double jd);

}  // namespace pavlune
