/*
 * Builds the night log's words about the automatic stop: the first sentence of a failure, one line
 * per retry, when the stop's minute began, and the one-line summary of a night_stop. summary_event
 * reads the stop's park, send and outcome fields in that order, adding a clause only for what is
 * set, and stamps its times with log_stamp from the night log.
 */
#include "nightlog/stop_summary.h"

#include "nightlog/night_log.h"

#include <algorithm>
#include <cmath>

namespace pavlune {

namespace {


// Milliseconds as seconds with one decimal: 1500 gives "1.5".
QString seconds_text(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 1);
}

}  // namespace

// Cuts at the first "。"; without one the whole text is kept, with line breaks turned into spaces
// and the ends trimmed.
QString short_reason(const QString &failure)
{
    const qsizetype end = failure.indexOf(QStringLiteral("。"));
    QString first = end < 0 ? failure : failure.left(end);
    first.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return first.trimmed();
}

QString retry_try_event(int try_number, const QString &failure)
{
    // An empty failure means this try went through.
    if (failure.isEmpty())
        return QStringLiteral("自動停止の送り直し %1 回目: 送れました").arg(try_number);
    return QStringLiteral("自動停止の送り直し %1 回目: 送れません (%2)").arg(try_number).arg(short_reason(failure));
}

qint64 stop_minute_began(bool sidereal, qint64 tick_utc_ms, const sky_time &sky)
{
    // The double remainder keeps the offset into the minute non-negative before 1970: -1000 gives
    // 59000, so the minute began at -60000.
    if (!sidereal)
        return tick_utc_ms - ((tick_utc_ms % 60000) + 60000) % 60000;
    // Sidereal seconds into its minute, turned into clock seconds.
    const double into_minute_s = std::fmod(sky.lst_hours * 3600, 60);
    return tick_utc_ms - static_cast<qint64>(std::llround(into_minute_s / sidereal_rate * 1000));
}

QString summary_event(const night_stop &s)
{
    QString text = QStringLiteral("今夜の自動停止: 停止時刻 %1").arg(s.minute);
    const QString from = s.by_limit ? QStringLiteral("限界に達してから") : QStringLiteral("分の始まりから");
    // Late against when it was due (a pointing learnt late, a link that
    // came back), said in seconds; a stop sent again says it with its tries.
    auto late = [&](qint64 at) {
        // Lateness counts from the later of due and minute start: due 1000 ms in, sent 4500 ms in,
        // gives 3500 ≥ late_stop_ms, so "、3.5 秒遅れ".
        const qint64 by = at - std::max(s.due_ms, s.minute_began_ms);
        return by >= late_stop_ms ? QStringLiteral("、%1 秒遅れ").arg(seconds_text(by)) : QString();
    };
    // A park that ended with a failure does not count as the stop, so the send clauses below still
    // follow it.
    const bool parked = s.park_ended_ms && s.park_failure.isEmpty();
    if (s.park_asked_ms) {
        text += QStringLiteral("、パークを頼んだのは %1 (%2 %3 秒後%4)")
                    .arg(log_stamp(*s.park_asked_ms), from, seconds_text(*s.park_asked_ms - s.minute_began_ms),
                         late(*s.park_asked_ms));
        if (s.park_ended_ms)
            text += parked ? QStringLiteral("、パークが終わったのは %1").arg(log_stamp(*s.park_ended_ms))
                           : QStringLiteral("、パークをやめたのは %1 (%2)").arg(log_stamp(*s.park_ended_ms), short_reason(s.park_failure));
    }
    if (parked) {
        // The park was the stop.
    } else if (s.sent_ms) {
        text += QStringLiteral("、追尾停止を送れたのは %1 (%2 %3 秒後、%4 回目%5)")
                    .arg(log_stamp(*s.sent_ms), from, seconds_text(*s.sent_ms - s.minute_began_ms))
                    .arg(s.tries)
                    .arg(s.park_asked_ms || s.tries > 1 ? QString() : late(*s.sent_ms));
    } else {
        // No send went through: only the last try and the count are known.
        text += QStringLiteral("、最後に送ろうとしたのは %1 (%2 回)").arg(log_stamp(s.last_try_ms)).arg(s.tries);
    }
    text += QStringLiteral("、送り先 %1、停止前のコマンド %2").arg(s.link, s.pre_stop);
    switch (s.outcome) {
    case night_stop::result::stopped:
        // An already stopped mount is reported even after a park.
        if (s.already_stopped) {
            text += QStringLiteral("、結果: すでに停止していました (架台は自動停止の前から追尾していませんでした)");
            break;
        }
        text += parked ? QStringLiteral("、結果: パークしました") : QStringLiteral("、結果: 停止しました");
        if (!s.mount_said.isEmpty())
            text += QStringLiteral("、%1").arg(s.mount_said);
        break;
    case night_stop::result::given_up:
        text += QStringLiteral("、結果: 送れませんでした。架台は追尾を続けているかもしれません (%1)").arg(short_reason(s.reason));
        break;
    case night_stop::result::ended_by_user:
        text += QStringLiteral("、結果: 送れないまま、ボタンが押されたので送り直しをやめました (%1)").arg(short_reason(s.reason));
        break;
    case night_stop::result::ended_by_request:
        text += QStringLiteral("、結果: 送れないまま、終了を求められました (%1)").arg(short_reason(s.reason));
        break;
    }
    // An empty limit adds nothing.
    if (!s.limit.isEmpty())
        text += QStringLiteral("、止めた条件 %1").arg(s.limit);
    return text;
}

}  // namespace pavlune
