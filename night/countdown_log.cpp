#include "night/countdown_log.h"

#include <utility>

namespace pavlune {

std::optional<QString> countdown_log::seen(const std::optional<stop_forecast> &forecast)
{
    if (!forecast) {
        m_last_left.reset();
        return std::nullopt;
    }
    const qint64 left = forecast->seconds_left;
    const std::optional<qint64> before = std::exchange(m_last_left, left);
    if (!before)
        return std::nullopt;
    // Marks passed between the two: one line, for the nearest to the stop
    // (a clock stepped forward may pass several at once).
    bool passed = false;
    for (const qint64 mark : marks_s)
        passed = passed || (*before > mark && left <= mark);
    if (!passed)
        return std::nullopt;
    return QStringLiteral("カウントダウン: ") + armed_status(*forecast);
}

}  // namespace pavlune
