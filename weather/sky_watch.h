// The night's view of the sky: the latest reading of each monitor, counted
// as the user chose (a warning unsafe or not, a lost monitor unsafe or
// only a warning), since when the sky has been unsafe, and whether that
// has lasted the grace delay. Times are on a monotonic clock, in ms, given
// by the caller; nothing here reads a clock.
#pragma once

#include "settings/config_record.h"
#include "weather/sky_source.h"

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace pavlune {

Q_DECLARE_LOGGING_CATEGORY(lc_sky)  // what watches the sky, and how the sky stands

struct sky_rules {
    qint64 delay_ms = 60'000;  // unsafe this long ends the night
    bool unsafe_on_warning = false;
    bool lost_monitor_warns = false;
};
sky_rules sky_rules_of(const config_record &config);

// How the night counts one reading: a warning is unsafe only with
// unsafe_on_warning; a lost monitor is unsafe unless it only warns.
sky_state counted_state(const sky_reading &r, const sky_rules &rules);

// The state in the window's word: 安全, 警告, 危険, 不明.
QString sky_state_word(sky_state state);

class sky_watch {
public:
    // A new night with these rules and this many monitors, nothing heard yet.
    void begin(const sky_rules &rules, int sources);

    // What one reading changed.
    struct news {
        bool changed = false;       // the sky as the night counts it changed (logged)
        bool unsafe_began = false;  // it became unsafe: the grace delay starts now
        bool passed = false;        // an unsafe spell ended before the delay (logged as passing)
    };
    // Source number source's reading, taken at now_ms.
    news take(int source, const sky_reading &r, qint64 now_ms);

    // The sky as the night counts it: the worst of its monitors.
    sky_state state() const { return m_state; }
    // Why, from the monitors in that state ("Rain: Alert" or the command's line).
    QString reason() const;
    // A monitor in that state is lost.
    bool lost() const;
    // Since when the sky has been unsafe, on the monotonic clock.
    std::optional<qint64> unsafe_since() const { return m_unsafe_since; }
    // The sky has been unsafe for the grace delay, as of now_ms.
    bool delay_met(qint64 now_ms) const;
    const sky_rules &rules() const { return m_rules; }

private:
    sky_state combined() const;
    // A monitor whose reading counts as state is lost.
    bool lost_in(sky_state state) const;

    sky_rules m_rules;
    std::vector<sky_reading> m_readings;
    sky_state m_state = sky_state::unknown;
    bool m_lost = false;
    std::optional<qint64> m_unsafe_since;
};

}  // namespace pavlune
