/*
 * Keeps the latest reading of each monitor and counts it under the user's rules, to tell the night
 * how the sky stands. take replaces one monitor's reading, finds the worst counted state by rank,
 * and reports through news whether that state or its lost flag changed, whether an unsafe spell
 * began, or whether one ended within the grace delay. begin must come first, since it sets the
 * number of monitors that take accepts.
 */
#include "weather/sky_watch.h"

#include <QStringList>

namespace pavlune {

Q_LOGGING_CATEGORY(lc_sky, "pavlune.sky")

namespace {

// Worse states rank higher: the night looks at the worst of its monitors.
int rank(sky_state s)
{
    switch (s) {
    case sky_state::safe:
        return 0;
    case sky_state::unknown:
        return 1;
    case sky_state::warning:
        return 2;
    case sky_state::unsafe:
        return 3;
    }
    return 1;
}

}  // namespace

sky_rules sky_rules_of(const config_record &c)
{
    // The seconds are widened to qint64 before they are multiplied, so a large delay cannot
    // overflow an int.
    return {qint64(c.unsafe_delay_s) * 1000, c.unsafe_on_warning, c.lost_monitor_warns};
}

sky_state counted_state(const sky_reading &r, const sky_rules &rules)
{
    // The lost flag is looked at first: a lost reading's own state counts for nothing.
    if (r.lost)
        // A lost monitor only warning is never more than a warning.
        return rules.lost_monitor_warns ? sky_state::warning : sky_state::unsafe;
    if (r.state == sky_state::warning && rules.unsafe_on_warning)
        return sky_state::unsafe;
    return r.state;
}

QString sky_state_word(sky_state state)
{
    switch (state) {
    case sky_state::safe:
        return QStringLiteral("安全");
    case sky_state::warning:
        return QStringLiteral("警告");
    case sky_state::unsafe:
        return QStringLiteral("危険");
    case sky_state::unknown:
        return QStringLiteral("不明");
    }
    return {};
}

void sky_watch::begin(const sky_rules &rules, int sources)
{
    m_rules = rules;
    // A negative count is taken as zero; with no monitors the sky is safe from the start, as
    // combined gives for no readings.
    m_readings.assign(std::max(0, sources), sky_reading{});
    m_state = sources > 0 ? sky_state::unknown : sky_state::safe;
    m_lost = false;
    m_unsafe_since.reset();
}

sky_state sky_watch::combined() const
{
    sky_state worst = sky_state::safe;
    for (const sky_reading &r : m_readings)
        if (rank(counted_state(r, m_rules)) > rank(worst))
            worst = counted_state(r, m_rules);
    return worst;
}

QString sky_watch::reason() const
{
    QStringList reasons;
    for (const sky_reading &r : m_readings)
        if (counted_state(r, m_rules) == m_state && !r.reason.isEmpty())
            reasons << r.reason;
    return reasons.join(QStringLiteral("、"));
}

bool sky_watch::lost() const
{
    return lost_in(m_state);
}

bool sky_watch::lost_in(sky_state state) const
{
    for (const sky_reading &r : m_readings)
        if (r.lost && counted_state(r, m_rules) == state)
            return true;
    return false;
}

bool sky_watch::delay_met(qint64 now_ms) const
{
    // False while no unsafe spell is under way; since 1000, a delay of 60000 and now 61000 give
    // true.
    return m_unsafe_since && now_ms - *m_unsafe_since >= m_rules.delay_ms;
}

sky_watch::news sky_watch::take(int source, const sky_reading &r, qint64 now_ms)
{
    news n;
    // A source number outside the range set by begin is ignored and reports nothing.
    if (source < 0 || source >= int(m_readings.size()))
        return n;
    m_readings[size_t(source)] = r;
    const sky_state now = combined();
    const bool lost_now = lost_in(now);
    // A change in reason alone, with the same state and lost flag, reports no news.
    if (now == m_state && lost_now == m_lost)
        return n;
    const sky_state before = m_state;
    m_state = now;
    m_lost = lost_now;
    n.changed = true;
    const QString why = reason();
    // Entering unsafe starts the grace delay and returns early, so only the unsafe line is logged.
    if (now == sky_state::unsafe && before != sky_state::unsafe) {
        m_unsafe_since = now_ms;
        n.unsafe_began = true;
        qCWarning(lc_sky).noquote() << QStringLiteral("空が危険です: %1。%2 秒続けば追尾を止めます。")
                                           .arg(why)
                                           .arg(m_rules.delay_ms / 1000.0);
        return n;
    }
    if (before == sky_state::unsafe && now != sky_state::unsafe) {
        // Without a recorded start, the spell counts as lasting 0 ms. Since 5000, now 35000 and a
        // delay of 60000 give 30000, which passed; a spell at least as long as the delay falls
        // through to the plain state line.
        const qint64 lasted = now_ms - m_unsafe_since.value_or(now_ms);
        n.passed = lasted < m_rules.delay_ms;
        m_unsafe_since.reset();
        if (n.passed) {
            qCInfo(lc_sky).noquote() << QStringLiteral("空の危険は %1 秒で過ぎました (一時的なもので、止めません)。いまは%2%3。")
                                            .arg(lasted / 1000.0)
                                            .arg(sky_state_word(now))
                                            .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
            return n;
        }
    }
    qCInfo(lc_sky).noquote() << QStringLiteral("空の状態: %1%2").arg(sky_state_word(now), why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
    return n;
}

}  // namespace pavlune
