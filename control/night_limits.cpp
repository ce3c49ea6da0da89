/*
 * Maps stop modes to night limits, names each limit as a code for the after-stop command and as
 * words for the log and window, and decides which limit comes first. first_met takes the earliest
 * moment, with ties going to the lower enum value. limits_text uses only forecasts with a known
 * moment to choose the ◎ mark, then writes every limit with its time, its date as well when more
 * than a day ahead, or 未定 / 今夜は来ません.
 */
#include "control/night_limits.h"

#include "control/stop_controller.h"
#include "settings/settings_file.h"
#include "sky/clock.h"

#include <algorithm>
#include <cmath>

namespace pavlune {

night_limit mode_limit(stop_by mode)
{
    switch (mode) {
    case stop_by::transit:
        return night_limit::transit;
    case stop_by::after_transit:
        return night_limit::offset;
    case stop_by::hour_angle:
        return night_limit::hour_angle;
    default:
        // Every other mode, clock_time and none included, maps to the clock-time limit.
        return night_limit::time;
    }
}

QString limit_code(night_limit limit)
{
    switch (limit) {
    case night_limit::time:
        return QStringLiteral("time");
    case night_limit::transit:
        return QStringLiteral("transit");
    case night_limit::offset:
        return QStringLiteral("offset");
    case night_limit::hour_angle:
        return QStringLiteral("hour_angle");
    case night_limit::dawn:
        return QStringLiteral("dawn");
    case night_limit::unsafe:
        return QStringLiteral("unsafe");
    }
    // Reached only for a value outside the listed enumerators, and gives an empty code.
    return {};
}

QString dawn_words(double altitude_deg)
{
    // The comparisons are exact: only -18, -12 and -6 get a twilight name, while -12.5 becomes
    // 太陽高度 -12.5° through plain_number.
    if (altitude_deg == -18)
        return QStringLiteral("天文薄明 (-18°)");
    if (altitude_deg == -12)
        return QStringLiteral("航海薄明 (-12°)");
    if (altitude_deg == -6)
        return QStringLiteral("市民薄明 (-6°)");
    return QStringLiteral("太陽高度 %1°").arg(plain_number(altitude_deg));
}

QString limit_words(night_limit limit, const config_record &c)
{
    switch (limit) {
    case night_limit::time:
        // A stop_time that stop_clock_time does not accept is shown as typed.
        return QStringLiteral("指定時刻 %1").arg(stop_clock_time(c.stop_time).value_or(c.stop_time));
    case night_limit::transit:
        return c.object_name.isEmpty() ? QStringLiteral("南中") : QStringLiteral("%1 の南中").arg(c.object_name);
    case night_limit::offset:
        return c.object_name.isEmpty() ? QStringLiteral("南中後") : QStringLiteral("%1 の南中後").arg(c.object_name);
    case night_limit::hour_angle:
        return QStringLiteral("望遠鏡の時角");
    case night_limit::dawn:
        // A dawn altitude that is not set is shown as 0°.
        return QStringLiteral("夜明け %1").arg(dawn_words(c.dawn_altitude.value_or(0)));
    case night_limit::unsafe:
        return QStringLiteral("空の危険");
    }
    return {};
}

night_limit first_met(const std::vector<limit_forecast> &met)
{
    const auto first = std::min_element(met.begin(), met.end(), [](const limit_forecast &a, const limit_forecast &b) {
        // The stop mode's limits come before dawn and the sky in the enum:
        // a tie goes to the mode.
        return a.utc_ms != b.utc_ms ? a.utc_ms < b.utc_ms : int(a.limit) < int(b.limit);
    });
    // An empty list gives time, so the result only means something when at least one limit was
    // met.
    return first == met.end() ? night_limit::time : first->limit;
}

QString limits_text(const std::vector<limit_forecast> &limits, const config_record &c, qint64 now_utc_ms)
{
    std::vector<limit_forecast> known;
    for (const limit_forecast &f : limits)
        if (f.what == limit_forecast::kind::at)
            known.push_back(f);
    // Only forecasts of kind at compete for ◎. The others keep utc_ms at its default 0, and would
    // otherwise always seem earliest.
    const std::optional<night_limit> first =
        known.empty() ? std::nullopt : std::optional<night_limit>(first_met(known));
    QStringList parts;
    for (const limit_forecast &f : limits) {
        QString when;
        switch (f.what) {
        case limit_forecast::kind::at: {
            const clock_reading at = reading_at(f.utc_ms);
            // The date is added only beyond 24 h ahead: a moment 25 h away reads date and time,
            // one 23 h away reads time only.
            when = f.utc_ms - now_utc_ms > 24LL * 3600 * 1000 ? at.date_text + QLatin1Char(' ') + at.time_text
                                                               : at.time_text;
            when += QStringLiteral(" JST");
            break;
        }
        case limit_forecast::kind::unknown:
            when = QStringLiteral("未定");
            break;
        case limit_forecast::kind::not_tonight:
            when = QStringLiteral("今夜は来ません");
            break;
        }
        // first is an optional, so with no known moment nothing is marked. Every entry whose limit
        // equals first is marked, so duplicate entries of that limit would all get ◎.
        parts << (first == f.limit ? QStringLiteral("◎") : QString()) + limit_words(f.limit, c) + QLatin1Char(' ') + when;
    }
    return parts.join(QStringLiteral("、"));
}

}  // namespace pavlune
