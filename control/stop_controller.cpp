#include "control/stop_controller.h"

#include "settings/settings_file.h"

#include <QRegularExpression>

#include <cmath>
#include <vector>

namespace pavlune {

namespace {

bool whole_in(double v, double low, double high)
{
    return std::isfinite(v) && std::floor(v) == v && v >= low && v <= high;
}

}  // namespace

std::optional<QString> stop_clock_time(const QString &stop_time)
{
    static const QRegularExpression clock_time(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    // Full-width digits and colon, as a Japanese input method types them,
    // count as their ASCII forms.
    const QRegularExpressionMatch m = clock_time.match(stop_time.normalized(QString::NormalizationForm_KC));
    if (!m.hasMatch())
        return std::nullopt;
    const int h = m.captured(1).toInt();
    const int min = m.captured(2).toInt();
    if (h > 23 || min > 59)
        return std::nullopt;
    return QStringLiteral("%1:%2").arg(h, 2, 10, QLatin1Char('0')).arg(min, 2, 10, QLatin1Char('0'));
}

QString arming_refusal(int mode, const config_record &c)
{
    switch (mode) {
    case stop_at_clock_time:
        if (!stop_clock_time(c.stop_time))
            return QStringLiteral("停止時刻「%1」は時刻ではありません。00:00 から 23:59 までの 時:分 (例 21:30) を入れてください。")
                .arg(c.stop_time);
        return {};
    case stop_at_transit:
    case stop_after_transit:
        if (!whole_in(c.ra_hours, 0, 23))
            return QStringLiteral("赤経の時「%1」は 0 から 23 までの整数にしてください。").arg(plain_number(c.ra_hours));
        if (!whole_in(c.ra_minutes, 0, 59))
            return QStringLiteral("赤経の分「%1」は 0 から 59 までの整数にしてください。").arg(plain_number(c.ra_minutes));
        if (mode == stop_after_transit && !whole_in(c.elapsed_hours, 0, HUGE_VAL))
            return QStringLiteral("経過時間「%1」は 0 以上の整数にしてください。").arg(plain_number(c.elapsed_hours));
        if (mode == stop_after_transit && !whole_in(c.elapsed_minutes, 0, HUGE_VAL))
            return QStringLiteral("経過分「%1」は 0 以上の整数にしてください。").arg(plain_number(c.elapsed_minutes));
        return {};
    default:
        return QStringLiteral("停止のしかた (指定時刻に停止・南中したら停止・南中後) を選んでください。");
    }
}

QString arming_refusal(int mode, const config_record &c, const typed_stop_values &typed)
{
    struct box {
        QString text;
        QString field;
        QString wanted;
    };
    const QString whole_hours = QStringLiteral("0 から 23 までの整数を入れてください。");
    const QString whole_minutes = QStringLiteral("0 から 59 までの整数を入れてください。");
    const QString at_least_zero = QStringLiteral("0 以上の整数を入れてください。");
    std::vector<box> used;
    if (mode == stop_at_transit || mode == stop_after_transit) {
        used.push_back({typed.ra_hours, QStringLiteral("赤経の時"), whole_hours});
        used.push_back({typed.ra_minutes, QStringLiteral("赤経の分"), whole_minutes});
    }
    if (mode == stop_after_transit) {
        used.push_back({typed.elapsed_hours, QStringLiteral("経過時間"), at_least_zero});
        used.push_back({typed.elapsed_minutes, QStringLiteral("経過分"), at_least_zero});
    }
    // The sidereal time, and so the transit, depends on the longitude.
    if (mode == stop_at_transit || mode == stop_after_transit) {
        used.push_back({typed.longitude_east, QStringLiteral("東経"),
                        QStringLiteral("観測地の東経を度で入れてください (西経はマイナス、例 139.74)。")});
    }
    for (const box &b : used) {
        if (leading_number(b.text))
            continue;
        if (b.text.normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
            return QStringLiteral("%1が空です。%2").arg(b.field, b.wanted);
        return QStringLiteral("%1「%2」は数ではありません。%3").arg(b.field, b.text, b.wanted);
    }
    return arming_refusal(mode, c);
}

int pre_stop_target_second(const clock_reading &now)
{
    int target = static_cast<int>(std::floor(now.second)) + 5;
    if (target > 59)
        target -= 60;
    return target;
}

void stop_controller::arm()
{
    m_state.timer_armed = 1;
}

void stop_controller::disarm()
{
    m_state.timer_armed = 0;
    m_state.target_set = 0;
}

bool stop_controller::check_stop(int mode, const config_record &c, const clock_reading &clock, const sky_time &sky)
{
    if (m_state.timer_armed != 1 || m_stopping)
        return false;
    bool met = false;
    switch (mode) {
    case stop_at_clock_time: {
        const std::optional<QString> at = stop_clock_time(c.stop_time);
        met = at && *at == clock.time_text.left(5);
        break;
    }
    case stop_at_transit:
        met = sky.lst_whole_hour == c.ra_hours && sky.lst_whole_minute == c.ra_minutes;
        break;
    case stop_after_transit:
        if (m_state.target_set == 0) {
            // The transit time plus the elapsed time, carried into hours
            // and wrapped into one sidereal day.
            // Whole days are dropped first, so even a huge elapsed time
            // gives a target within the day.
            const double total = std::fmod(c.ra_hours + c.elapsed_hours, 24) * 60
                               + std::fmod(c.ra_minutes + c.elapsed_minutes, 1440);
            m_state.target_set = 1;
            m_state.target_hour = std::fmod(std::floor(total / 60), 24);
            m_state.target_minute = std::fmod(total, 60);
        }
        met = sky.lst_whole_hour == m_state.target_hour && sky.lst_whole_minute == m_state.target_minute;
        if (met)
            m_state.target_set = 0;
        break;
    default:
        break;
    }
    if (met)
        m_stopping = true;
    return met;
}

bool stop_controller::wait_over(const clock_reading &now) const
{
    return static_cast<int>(std::floor(now.second)) == m_wait_second;
}

}  // namespace pavlune
