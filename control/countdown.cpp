#include "control/countdown.h"

#include "control/night_record.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <cmath>

namespace pavlune {

namespace {

constexpr qint64 second_ms = 1000;
constexpr qint64 day_ms = 86400 * second_ms;
// How far from the estimate the exact second is looked for. The estimate is
// off by the cut of the Julian Day (under a second) and by rounding.
constexpr int search_seconds = 120;

qint64 floor_div(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Whether a tick in the clock second starting at utc_ms meets the condition:
// the same reading, Julian Day and sidereal time the tick computes.
bool met_in_second(qint64 utc_ms, stop_by mode, const config_record &c, double hour, double minute)
{
    const clock_reading r = reading_at(utc_ms);
    if (mode == stop_by::clock_time) {
        const std::optional<QString> at = stop_clock_time(c.stop_time);
        return at && *at == r.time_text.left(5);
    }
    const sky_time s = sky_at(r, c.longitude_east);
    return s.lst_whole_hour == hour && s.lst_whole_minute == minute;
}

}  // namespace

std::optional<stop_forecast> forecast_stop(qint64 now_utc_ms, stop_by mode, const config_record &c,
                                           const controller_state &state)
{
    // The telescope's hour angle depends on where it points: see
    // forecast_hour_angle.
    if (mode == stop_by::hour_angle || !arming_refusal(mode, c).isEmpty())
        return std::nullopt;
    double hour = c.ra_hours;
    double minute = c.ra_minutes;
    if (mode == stop_by::after_transit) {
        if (state.target_set == 1) {
            hour = state.target_hour;
            minute = state.target_minute;
        } else {
            std::tie(hour, minute) = after_transit_target(c);
        }
    }
    const qint64 now_second = second_start(now_utc_ms);
    auto met = [&](qint64 s) { return met_in_second(s, mode, c, hour, minute); };
    // Armed inside the occurrence of the stop minute whose stop has run, or
    // just before it (the clock set back after the stop): counted from the
    // first second after it.
    qint64 from = now_second;
    if (state.occurrence_stopped == 1) {
        qint64 s = from;
        int i = 0;
        for (; i < 130 && !met(s); ++i)
            s += second_ms;
        if (i < 130) {
            for (; i < 260 && met(s); ++i)
                s += second_ms;
            from = s;
        }
    } else if (met(now_second)) {
        return stop_forecast{now_second, 0};
    }

    // An estimate of the second the condition's minute begins.
    qint64 estimate;
    if (mode == stop_by::clock_time) {
        const QString at = *stop_clock_time(c.stop_time);
        const qint64 target = (at.left(2).toInt() * 60 + at.mid(3, 2).toInt()) * 60 * second_ms;
        const qint64 local = from + local_offset_ms;
        const qint64 into_day = local - floor_div(local, day_ms) * day_ms;
        estimate = from + (((target - into_day) % day_ms) + day_ms) % day_ms;
    } else {
        // The sidereal time to go, turned into solar time.
        const sky_time s = sky_at(reading_at(from), c.longitude_east);
        double sidereal_hours = hour + minute / 60 - s.lst_hours;
        sidereal_hours -= 24 * std::floor(sidereal_hours / 24);
        const double solar_seconds = sidereal_hours * 3600 / sidereal_rate;
        estimate = from + static_cast<qint64>(std::floor(solar_seconds)) * second_ms;
    }

    return first_second_met(now_utc_ms, from, estimate, met);
}

std::optional<stop_forecast> first_second_met(qint64 now_utc_ms, qint64 from, qint64 estimate,
                                              const std::function<bool(qint64)> &met)
{
    auto forecast_at = [&](qint64 s) {
        const qint64 left_ms = std::max<qint64>(0, s - now_utc_ms);
        return stop_forecast{s, (left_ms + second_ms - 1) / second_ms};
    };
    // The exact second: the first one from now on whose tick meets the
    // condition, looked for around the estimate.
    qint64 s = std::max(from + second_ms, estimate - 5 * second_ms);
    if (met(s)) {
        for (int i = 0; i < search_seconds && s - second_ms > from && met(s - second_ms); ++i)
            s -= second_ms;
        return forecast_at(s);
    }
    for (int i = 0; i < search_seconds; ++i) {
        s += second_ms;
        if (met(s))
            return forecast_at(s);
    }
    return std::nullopt;
}

QString countdown_text(qint64 seconds)
{
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString armed_status(const stop_forecast &f)
{
    return QStringLiteral("停止まで %1 (%2 JST)")
        .arg(countdown_text(f.seconds_left), reading_at(f.stop_utc_ms).time_text.left(5));
}

QString waiting_status(int seconds_left)
{
    return QStringLiteral("停止まで ") + countdown_text(seconds_left);
}

QString auto_stop_status(qint64 utc_ms, bool sent)
{
    return (sent ? QStringLiteral("自動停止 ") : QStringLiteral("自動停止できず ")) + reading_at(utc_ms).time_text;
}

std::optional<stop_forecast> forecast_cache::at(qint64 now_utc_ms, stop_by mode, const config_record &config,
                                                const controller_state &state)
{
    const bool same = m_valid && mode == m_mode && config == m_config && state.target_set == m_state.target_set
                   && state.target_hour == m_state.target_hour && state.target_minute == m_state.target_minute
                   && state.occurrence_stopped == m_state.occurrence_stopped;
    if (same && m_forecast && now_utc_ms >= m_made_at && now_utc_ms < m_forecast->stop_utc_ms) {
        const qint64 left_ms = m_forecast->stop_utc_ms - now_utc_ms;
        return stop_forecast{m_forecast->stop_utc_ms, (left_ms + second_ms - 1) / second_ms};
    }
    m_valid = true;
    m_made_at = now_utc_ms;
    m_mode = mode;
    m_config = config;
    m_state = state;
    m_forecast = forecast_stop(now_utc_ms, mode, config, state);
    return m_forecast;
}

window_status status_at(std::optional<qint64> wait_ms_left, bool armed, const std::optional<stop_forecast> &forecast,
                        const QString &after_stop)
{
    if (wait_ms_left) {
        // Whole seconds to go, rounded up: 0:00:05 at the wait's start, as
        // the countdown before it showed the same instant.
        const int left = static_cast<int>((*wait_ms_left + second_ms - 1) / second_ms);
        return {waiting_status(left), pre_stop_wait_note(left)};
    }
    if (armed)
        return {forecast ? armed_status(*forecast) : QString(), {}};
    return {after_stop, {}};
}

QString window_title(const QString &status)
{
    const QString name = QStringLiteral("Pavlune Ver " PAVLUNE_VERSION);
    return status.isEmpty() ? name : name + QStringLiteral(" — ") + status;
}

}  // namespace pavlune
