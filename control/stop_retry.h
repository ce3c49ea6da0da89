// The automatic stop that could not be sent, tried again: every five
// seconds for ten minutes, counted in elapsed time, so a clock stepped
// during the tries (a time sync) neither ends them early nor holds them, until a try goes through or the
// user takes over. This keeps the count, the times and the words of the one
// report the window keeps open; the night core sends, the window shows.
#pragma once

#include "sky/clock.h"

#include <QString>
#include <QtGlobal>

namespace pavlune {

class stop_retry {
public:
    static constexpr qint64 interval_ms = 5000;
    static constexpr qint64 give_up_after_ms = 10 * 60 * 1000;

    enum class state { idle, trying, sent, given_up, ended_by_user };

    // elapsed: the clock that counts the five seconds and the ten minutes;
    // the times given to the calls below are the wall clock's, for the report.
    explicit stop_retry(clock_source elapsed = elapsed_clock()) : m_elapsed(std::move(elapsed)) {}
    void use_elapsed_clock(clock_source elapsed) { m_elapsed = std::move(elapsed); }

    state current() const { return m_state; }
    // True while tries go on.
    bool active() const { return m_state == state::trying; }
    int tries() const { return m_tries; }
    // Why the last try failed.
    const QString &reason() const { return m_reason; }
    // When the tries began (the first failure) and when the last one began.
    qint64 first_failed_ms() const { return m_first_failed_ms; }
    qint64 last_try_ms() const { return m_last_try_ms; }

    // The automatic stop failed at this instant (UTC ms) for this reason:
    // the first try, counted.
    void begin(qint64 failed_at_ms, const QString &reason);

    // Whether a new try is due now: tries go on, none is under way and five
    // seconds have passed since the last began.
    bool due() const;
    // A try begins now.
    void trying(qint64 now_ms);
    // The try's result: empty failure when it went through.
    void tried(qint64 now_ms, const QString &failure);

    // The user pressed a button that takes over from the tries.
    void end_by_user(qint64 now_ms, const QString &button);

    // The report's text for where things stand; with buttons: the window's
    // words (which buttons end the tries), else a run without a window's
    // (a signal ends them).
    QString report_text(bool with_buttons = true) const;

private:
    state m_state = state::idle;
    int m_tries = 0;
    bool m_under_way = false;
    clock_source m_elapsed;
    qint64 m_first_failed_ms = 0;  // wall clock, for the report
    qint64 m_seen_ms = 0;          // wall clock at the latest call
    qint64 m_first_failed_elapsed = 0;
    qint64 m_seen_elapsed = 0;     // elapsed clock at the latest call
    qint64 m_last_try_elapsed = 0;
    qint64 m_last_try_ms = 0;      // wall clock, for the report
    qint64 m_ended_ms = 0;
    QString m_reason;  // of the last failed try
    QString m_button;  // that ended the tries
};

}  // namespace pavlune
