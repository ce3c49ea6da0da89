#include "control/stop_controller.h"

#include "control/hour_angle.h"
#include "settings/longitude.h"
#include "settings/settings_file.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <vector>
#include <utility>

namespace pavlune {

namespace {

bool whole_in(double v, double low, double high)
{
    return std::isfinite(v) && std::floor(v) == v && v >= low && v <= high;
}

// Minutes in a day, of the clock or of sidereal time.
constexpr double minutes_per_day = 1440;

// x modulo m, from 0 up to m.
double wrap(double x, double m)
{
    const double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

// "12 分 5 秒", "1 時間 3 分 0 秒", "40 秒": a lateness in whole seconds.
QString duration_text(double seconds)
{
    const qint64 s = static_cast<qint64>(std::floor(seconds));
    if (s >= 3600)
        return QStringLiteral("%1 時間 %2 分 %3 秒").arg(s / 3600).arg(s / 60 % 60).arg(s % 60);
    if (s >= 60)
        return QStringLiteral("%1 分 %2 秒").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 秒").arg(s);
}

// "05:35": a minute of the day, clock or sidereal.
QString minute_text(double minute_of_day)
{
    const int m = static_cast<int>(minute_of_day);
    return QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0'));
}

QString late_stop_text(stop_by mode, double target_minute, double late_s)
{
    const QString hh_mm = minute_text(target_minute);
    const QString minute = mode == stop_by::clock_time ? QStringLiteral("停止時刻 %1").arg(hh_mm)
                                                      : QStringLiteral("停止する恒星時 %1").arg(hh_mm);
    return QStringLiteral("自動停止が遅れました: %1 を %2 過ぎています。いま追尾を止めます。\n\n"
                          "その間に時計が進められたか、コンピューターが止まっていたか眠っていたため、"
                          "その分を見られませんでした。時計合わせとスリープの設定を確かめてください。")
        .arg(minute, duration_text(late_s));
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

QString arming_refusal(stop_by mode, const config_record &c)
{
    switch (mode) {
    case stop_by::clock_time:
        if (!stop_clock_time(c.stop_time))
            return QStringLiteral("停止時刻「%1」は時刻ではありません。00:00 から 23:59 までの 時:分 (例 21:30) を入れてください。")
                .arg(c.stop_time);
        return {};
    case stop_by::transit:
    case stop_by::after_transit:
        if (!whole_in(c.ra_hours, 0, 23))
            return QStringLiteral("赤経の時「%1」は 0 から 23 までの整数にしてください。").arg(plain_number(c.ra_hours));
        if (!whole_in(c.ra_minutes, 0, 59))
            return QStringLiteral("赤経の分「%1」は 0 から 59 までの整数にしてください。").arg(plain_number(c.ra_minutes));
        if (mode == stop_by::after_transit && !whole_in(c.elapsed_hours, 0, HUGE_VAL))
            return QStringLiteral("経過時間「%1」は 0 以上の整数にしてください。").arg(plain_number(c.elapsed_hours));
        if (mode == stop_by::after_transit && !whole_in(c.elapsed_minutes, 0, HUGE_VAL))
            return QStringLiteral("経過分「%1」は 0 以上の整数にしてください。").arg(plain_number(c.elapsed_minutes));
        return {};
    case stop_by::hour_angle:
        if (!std::isfinite(c.hour_angle_limit) || c.hour_angle_limit < -hour_angle_limit_max_minutes
            || c.hour_angle_limit > hour_angle_limit_max_minutes)
            return QStringLiteral("望遠鏡の時角の限界「%1」分は -%2 から %2 までにしてください (子午線を越えてからの分、越える前は負の数)。")
                .arg(plain_number(c.hour_angle_limit))
                .arg(hour_angle_limit_max_minutes);
        return {};
    default:
        return QStringLiteral("停止のしかた (指定時刻に停止・南中したら停止・南中後・望遠鏡が子午線を越えて) を選んでください。");
    }
}

QString arming_refusal(stop_by mode, const config_record &c, const typed_stop_values &typed)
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
    if (mode == stop_by::transit || mode == stop_by::after_transit) {
        used.push_back({typed.ra_hours, QStringLiteral("赤経の時"), whole_hours});
        used.push_back({typed.ra_minutes, QStringLiteral("赤経の分"), whole_minutes});
    }
    if (mode == stop_by::after_transit) {
        used.push_back({typed.elapsed_hours, QStringLiteral("経過時間"), at_least_zero});
        used.push_back({typed.elapsed_minutes, QStringLiteral("経過分"), at_least_zero});
    }
    if (mode == stop_by::hour_angle)
        used.push_back({typed.hour_angle_limit, QStringLiteral("望遠鏡の時角の限界"),
                        QStringLiteral("子午線を越えてからの分を -%1 から %1 までで入れてください。").arg(hour_angle_limit_max_minutes)});
    for (const box &b : used) {
        if (leading_number(b.text))
            continue;
        if (b.text.normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
            return QStringLiteral("%1が空です。%2").arg(b.field, b.wanted);
        return QStringLiteral("%1「%2」は数ではありません。%3").arg(b.field, b.text, b.wanted);
    }
    // The sidereal time shown all night, and so the transit, depends on
    // the longitude: a text that is no angle, or one out of range (13944
    // for 139 44), would be used silently wrong.
    if (const QString longitude = longitude_refusal(typed.longitude_east); !longitude.isEmpty())
        return longitude;
    return arming_refusal(mode, c);
}

double local_seconds(const clock_reading &r)
{
    return mjd_at_midnight(r.year, r.month, r.day) * 86400 + r.hour * 3600 + r.minute * 60 + std::floor(r.second);
}

qint64 utc_ms_of_local_seconds(double local_s)
{
    static const double epoch_s = mjd_at_midnight(1970, 1, 1) * 86400;
    return std::llround((local_s - epoch_s) * 1000) - local_offset_ms;
}

// An occurrence of a stop's minute is told by the moment it began. The
// minute of the clock recurs each day, 86400 s apart; a sidereal minute
// recurs each sidereal day, 86164 s of the clock apart. The beginning worked
// out from a tick is exact for the clock, and off by under two seconds for
// a sidereal minute (the reading's whole second, the cut Julian Day): two
// beginnings less than half a day apart are the same occurrence, any other
// occurrence lies a whole day away or more. So the minute 13:20 of June 1st,
// or the sidereal 05:35 that began at 13:20:12 that day, stays the one that
// has stopped however the clock is stepped, and the next day's comes anew.
namespace {

double day_length_s(bool sidereal)
{
    return sidereal ? 86400 / sidereal_rate : 86400;
}

bool is_sidereal(stop_by mode)
{
    return mode == stop_by::transit || mode == stop_by::after_transit;
}

}  // namespace

stop_controller::occurrence stop_controller::last_began(stop_by mode, double target, const tick_seen &at)
{
    const bool sidereal = is_sidereal(mode);
    double since_s = 0;
    if (sidereal) {
        // The whole minute shown and the hours may round apart at the
        // minute's edge: a tick that shows the minute is inside it, not a
        // day past its beginning.
        double since_min = wrap(at.sky_hours * 60 - target, minutes_per_day);
        if (at.sky_minute == target && since_min >= 1)
            since_min = 0;
        since_s = since_min * 60 / sidereal_rate;
    } else {
        since_s = wrap(at.local_s - target * 60, minutes_per_day * 60);
    }
    return {sidereal, target, at.local_s - since_s};
}

stop_controller::occurrence stop_controller::in_or_next(stop_by mode, double target, const tick_seen &at)
{
    occurrence o = last_began(mode, target, at);
    const bool in = o.sidereal ? at.sky_minute == target : at.local_s - o.began_local_s < 60;
    if (!in)
        o.began_local_s += day_length_s(o.sidereal);
    return o;
}

bool stop_controller::stopped(const occurrence &o) const
{
    return m_stopped && m_stopped->sidereal == o.sidereal && m_stopped->target == o.target
        && std::fabs(m_stopped->began_local_s - o.began_local_s) < day_length_s(o.sidereal) / 2;
}

void stop_controller::note_stopped_ahead(stop_by mode, double target, const tick_seen &at)
{
    const bool ahead = mode != stop_by::hour_angle && whole_in(target, 0, minutes_per_day - 1)
                    && stopped(in_or_next(mode, target, at));
    m_state.occurrence_stopped = ahead ? 1 : 0;
    m_state.stopped_began_utc_ms = ahead ? utc_ms_of_local_seconds(m_stopped->began_local_s) : 0;
}

void stop_controller::arm()
{
    m_state.timer_armed = 1;
    m_state.occurrence_stopped = 0;
    m_state.stopped_began_utc_ms = 0;
    m_previous.reset();
}

void stop_controller::arm(stop_by mode, const config_record &config, const clock_reading &now, const sky_time &sky)
{
    m_state.timer_armed = 1;
    // The minutes that count begin with the one in progress at the moment
    // of arming, in the sidereal time of the longitude just applied. The
    // ticks seen before (fed while idle) count for nothing: a tick that came
    // between the press and this call would otherwise hide the minute of
    // the press.
    m_previous = tick_seen{local_seconds(now), sky.lst_whole_hour * 60 + sky.lst_whole_minute, sky.lst_hours, true};
    note_stopped_ahead(mode, target_of(mode, config), *m_previous);
}

void stop_controller::remember_stop(stop_by mode, const config_record &config, const clock_reading &at, const sky_time &sky)
{
    const double target = target_of(mode, config);
    if (mode == stop_by::hour_angle || !whole_in(target, 0, minutes_per_day - 1))
        return;
    // The tick of the condition is in the minute that stopped, or after it
    // when the stop was late: either way the last one that began.
    m_stopped = last_began(mode, target, {local_seconds(at), sky.lst_whole_hour * 60 + sky.lst_whole_minute, sky.lst_hours});
}

void stop_controller::disarm()
{
    m_state.timer_armed = 0;
    m_state.target_set = 0;
    m_state.occurrence_stopped = 0;
    m_state.stopped_began_utc_ms = 0;
}

double stop_controller::target_of(stop_by mode, const config_record &c)
{
    switch (mode) {
    case stop_by::clock_time:
        if (const std::optional<QString> at = stop_clock_time(c.stop_time))
            return at->left(2).toInt() * 60 + at->mid(3, 2).toInt();
        return -1;
    case stop_by::transit:
        return c.ra_hours * 60 + c.ra_minutes;
    case stop_by::after_transit:
        if (m_state.target_set == 0) {
            m_state.target_set = 1;
            std::tie(m_state.target_hour, m_state.target_minute) = after_transit_target(c);
        }
        return m_state.target_hour * 60 + m_state.target_minute;
    default:
        return -1;
    }
}

std::pair<double, double> after_transit_target(const config_record &c)
{
    const double total = std::fmod(c.ra_hours + c.elapsed_hours, 24) * 60 + std::fmod(c.ra_minutes + c.elapsed_minutes, 1440);
    return {std::fmod(std::floor(total / 60), 24), std::fmod(total, 60)};
}

bool stop_controller::check_stop(stop_by mode, const config_record &c, const clock_reading &clock, const sky_time &sky,
                                 std::optional<double> hour_angle)
{
    const tick_seen now{local_seconds(clock), sky.lst_whole_hour * 60 + sky.lst_whole_minute, sky.lst_hours};
    const std::optional<tick_seen> previous = std::exchange(m_previous, now);
    if (m_state.timer_armed != 1 || m_stopping)
        return false;
    const double target = target_of(mode, c);  // the stop's minute of the day, clock or sidereal
    bool met = false;
    switch (mode) {
    case stop_by::clock_time:
        met = target >= 0 && stop_clock_time(c.stop_time) == clock.time_text.left(5);
        break;
    case stop_by::transit:
        met = sky.lst_whole_hour == c.ra_hours && sky.lst_whole_minute == c.ra_minutes;
        break;
    case stop_by::after_transit:
        met = sky.lst_whole_hour == m_state.target_hour && sky.lst_whole_minute == m_state.target_minute;
        break;
    case stop_by::hour_angle:
        // No minute to pass unseen: the limit counts as long as the
        // telescope stays past it.
        met = hour_angle && hour_angle_past(*hour_angle, c.hour_angle_limit);
        break;
    default:
        break;
    }
    // Arming allows only whole minutes of the day as targets; anything else
    // can only ever match, never be passed.
    const bool by_minute = mode != stop_by::hour_angle && whole_in(target, 0, minutes_per_day - 1);
    bool late = false;
    if (!met && by_minute && previous && minute_passed_unseen(mode, target, *previous, now))
        met = late = true;
    // The occurrence this tick is in, or the one passed unseen (the last
    // that began): once stopped, it stops nothing more.
    const occurrence o = by_minute ? last_began(mode, target, now) : occurrence{};
    if (met && by_minute && stopped(o))
        met = false;
    if (met) {
        m_stopping = true;
        m_late_by_s.reset();
        m_late_report.clear();
        m_fired.reset();
        if (by_minute) {
            m_stopped = o;
            m_fired = fired_minute{mode == stop_by::clock_time ? minute_text(target) + QStringLiteral(" JST")
                                                              : QStringLiteral("恒星時 ") + minute_text(target),
                                   o.began_local_s, utc_ms_of_local_seconds(o.began_local_s)};
            if (late) {
                m_late_by_s = now.local_s - o.began_local_s;
                m_late_report = late_stop_text(mode, target, *m_late_by_s);
            }
        }
    }
    note_stopped_ahead(mode, target, now);
    if (met && mode == stop_by::after_transit)
        m_state.target_set = 0;
    return met;
}

bool stop_controller::minute_passed_unseen(stop_by mode, double target, const tick_seen &previous,
                                           const tick_seen &now) const
{
    const double elapsed_s = now.local_s - previous.local_s;
    if (elapsed_s <= 0)
        return false;  // the same second, or a clock stepped backwards
    double from = 0;   // the minute of the day shown at the previous tick
    double steps = 0;  // whole minutes the display has moved on since
    if (mode == stop_by::clock_time) {
        const double before = std::floor(previous.local_s / 60);
        steps = std::floor(now.local_s / 60) - before;
        from = wrap(before, minutes_per_day);
    } else {
        // The sidereal minutes shown repeat each sidereal day; the clock
        // time between the ticks tells how many whole days went by.
        from = previous.sky_minute;
        const double shown = wrap(now.sky_minute - from, minutes_per_day);
        const double expected = elapsed_s / 60 * sidereal_rate;
        steps = shown + minutes_per_day * std::round((expected - shown) / minutes_per_day);
    }
    // The next beginning of the stop's minute after the previous tick's
    // minute, in minutes from it. Passed unseen when the display has moved
    // beyond it; when it shows it now, the ordinary rule has fired.
    // The previous tick's own minute has been looked at; the one in
    // progress at an arming has not, and counts once it has ended.
    double ahead = wrap(target - from, minutes_per_day);
    if (ahead == 0 && !previous.arming)
        ahead = minutes_per_day;
    return ahead < steps;
}

}  // namespace pavlune
