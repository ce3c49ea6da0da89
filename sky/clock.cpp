#include "sky/clock.h"

#include <chrono>

#include <QDateTime>

#include <charconv>
#include <cmath>
#include <limits>

namespace pavlune {

namespace {

// Julian Day of the Modified Julian Day epoch (JD - MJD).
constexpr double mjd_offset = 2400000.5;
// Days by which local time (UT + 9 h) runs ahead of UT.
constexpr double local_offset_days = 0.375;

bool is_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

}  // namespace

clock_source system_clock()
{
    return [] { return QDateTime::currentMSecsSinceEpoch(); };
}

namespace {

// The pace a test gives the program's clocks (PAVLUNE_CLOCK_RATE), 1 without.
double test_pace()
{
    bool ok = false;
    const double rate = qEnvironmentVariable("PAVLUNE_CLOCK_RATE").toDouble(&ok);
    return ok && rate > 0 ? rate : 1;
}

qint64 steady_ms()
{
    return static_cast<qint64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

clock_source program_clock()
{
    bool offset_ok = false;
    const qint64 offset = qEnvironmentVariable("PAVLUNE_CLOCK_OFFSET_MS").toLongLong(&offset_ok);
    const double pace = test_pace();
    if (!offset_ok && pace == 1)
        return system_clock();
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    const qint64 shift = offset_ok ? offset : 0;
    return [start, pace, shift] {
        const qint64 real = QDateTime::currentMSecsSinceEpoch();
        return start + shift + static_cast<qint64>((real - start) * pace);
    };
}

clock_source elapsed_clock()
{
    return [] { return steady_ms(); };
}

clock_source program_elapsed_clock()
{
    const double pace = test_pace();
    if (pace == 1)
        return elapsed_clock();
    const qint64 start = steady_ms();
    return [start, pace] { return start + static_cast<qint64>((steady_ms() - start) * pace); };
}

std::optional<double> leading_number(const QString &typed)
{
    const QString text = typed.normalized(QString::NormalizationForm_KC);
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    const qsizetype start = i;
    bool digits = false;
    bool whole_part = false;  // a digit other than 0 before the point
    while (i < n && is_digit(text[i])) {
        whole_part = whole_part || text[i] != QLatin1Char('0');
        ++i;
        digits = true;
    }
    if (i < n && text[i] == QLatin1Char('.')) {
        qsizetype j = i + 1;
        bool fraction = false;
        while (j < n && is_digit(text[j])) {
            ++j;
            fraction = true;
        }
        if (fraction) {
            i = j;
            digits = true;
        }
    }
    if (!digits)
        return std::nullopt;
    // The digits and point are plain ASCII: read in the C form, with "." as
    // the point whatever the locale, and never an exponent.
    const QByteArray number = text.mid(start, i - start).toLatin1();
    double value = 0;
    const auto [end, error] = std::from_chars(number.constData(), number.constData() + number.size(), value,
                                              std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
        // More digits than a double holds read as the largest double, so the
        // value can still be saved and read back; a fraction too small for
        // a double reads as 0.
        value = whole_part ? std::numeric_limits<double>::max() : 0.0;
    }
    return negative ? -value : value;
}

double lenient_number(const QString &text)
{
    return leading_number(text).value_or(0);
}

clock_reading reading_at(qint64 utc_ms)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utc_ms + local_offset_ms, Qt::UTC);
    clock_reading r;
    r.date_text = local.toString(QStringLiteral("yyyy/MM/dd"));
    r.time_text = local.toString(QStringLiteral("HH:mm:ss"));
    // The numbers come from the texts by fixed positions, as shown.
    r.year = lenient_number(r.date_text.mid(0, 4));
    r.month = lenient_number(r.date_text.mid(5, 2));
    r.day = lenient_number(r.date_text.mid(8, 2));
    r.hour = lenient_number(r.time_text.mid(0, 2));
    r.minute = lenient_number(r.time_text.mid(3, 2));
    r.second = lenient_number(r.time_text.mid(6, 2));
    return r;
}

clock_reading read_clock(const clock_source &clock)
{
    return reading_at(clock());
}

double mjd_at_midnight(double year, double month, double day)
{
    // Decimal year of the date as given, before January and February move.
    const double decimal_year = year + (month - 1) / 12 + day / 365.25;
    // January and February count as months 13 and 14 of the year before.
    if (month <= 2) {
        month += 12;
        year -= 1;
    }
    double base;
    if (decimal_year < 1582.78) {
        // Julian calendar; negative years mirror the day count.
        if (year < 0)
            base = -std::floor(365.25 * std::fabs(year)) + std::floor(30.59 * (month - 2)) - 678915;
        else
            base = std::floor(365.25 * year) + std::floor(30.59 * (month - 2)) - 678914;
    } else {
        // Gregorian calendar, with the century leap-year rule.
        base = std::floor(365.25 * year) + std::floor(year / 400) - std::floor(year / 100)
             + std::floor(30.59 * (month - 2)) - 678912;
    }
    return base + day;
}

double julian_day(const clock_reading &r)
{
    // MJD of local midnight, then the local time of day.
    double t = mjd_at_midnight(r.year, r.month, r.day);
    t += r.hour / 24 + (r.minute + r.second / 60) / 1440;
    // Local time to UT.
    t -= local_offset_days;
    return t + mjd_offset;
}

double jd_cut(double jd)
{
    return std::floor(jd * 100000) / 100000;
}

QString jd_text(double jd)
{
    return QStringLiteral("ﾕﾘｳｽ日 ") + QString::number(jd, 'f', 5);
}

}  // namespace pavlune
