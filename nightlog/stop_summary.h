// What the night's record says of the automatic stop: one short line per
// try of a stop that did not go through, the long report only when it
// says something new, and one summary line when the night's stop is over,
// to be read the morning after.
#pragma once

#include "sky/sidereal.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace pavlune {

// The first sentence of a reason a send failed ("ポート COM1 (/dev/ttyUSB0)
// に送れません: デバイスがありません"), without the advice that follows it.
QString short_reason(const QString &failure);

// One line for one try of a failed automatic stop: its number, and whether
// it went through or the short reason it did not.
QString retry_try_event(int try_number, const QString &failure);

// Tells whether a report is worth writing again: only when what it says
// changed, not its count of tries.
class report_changes {
public:
    // key: what the report says apart from the count (its state and reason).
    bool worth_writing(const QString &key)
    {
        if (m_written && key == m_last)
            return false;
        m_written = true;
        m_last = key;
        return true;
    }
    void forget() { m_written = false; }

private:
    bool m_written = false;
    QString m_last;
};

// When the minute whose first tick met the stop condition began, UTC ms.
// For a clock time, the minute of the clock; for a transit, the sidereal
// minute, traced back from the sidereal time of that tick.
qint64 stop_minute_began(bool sidereal, qint64 tick_utc_ms, const sky_time &sky);

// One night's automatic stop, from the tick that met its condition to its
// end.
struct night_stop {
    QString minute;                  // "21:30 JST" or "恒星時 07:05"
    QString limit;                   // what ended the night, in words (夜明け 航海薄明 (-12°)); empty to say nothing
    qint64 minute_began_ms = 0;      // when that minute began (for the telescope's hour angle, when it reached the limit)
    bool by_limit = false;           // the stop by the telescope's hour angle: timed from the limit, not a minute
    qint64 due_ms = 0;               // when the stop was to go (the minute's start, or the pre-stop command's end)
    QString link;                    // the mount's link, as the window names it
    QString pre_stop;                // the pre-stop command: なし, its start, its exit status
    enum class result { stopped, given_up, ended_by_user, ended_by_request };
    result outcome = result::stopped;
    std::optional<qint64> sent_ms;   // when the stop went through
    qint64 last_try_ms = 0;          // when the last send was tried
    int tries = 1;                   // sends of the stop, the first one counted
    QString reason;                  // of the last failed send
    QString mount_said;               // the mount's reply to the stop that went through, if the link has one
    bool confirmed = false;          // the mount itself confirmed the stop
    bool already_stopped = false;    // the mount reported tracking off before the stop went
    // The park asked instead of the stop: when it was asked and ended, and
    // why it did not park (empty once parked).
    std::optional<qint64> park_asked_ms;
    std::optional<qint64> park_ended_ms;
    QString park_failure;
};

// A stop this much later than it was due is said to be late, by how much.
inline constexpr qint64 late_stop_ms = 2000;

// "今夜の自動停止: ..." on one line: the stop minute, when the stop was
// sent and how long after the minute began, the link, the pre-stop
// command, and whether it went through.
QString summary_event(const night_stop &stop);

}  // namespace pavlune
