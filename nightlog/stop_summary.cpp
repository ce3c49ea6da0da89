#include "nightlog/stop_summary.h"

#include "nightlog/night_log.h"

#include <cmath>

namespace pavlune {

namespace {


QString seconds_text(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 1);
}

}  // namespace

QString short_reason(const QString &failure)
{
    const qsizetype end = failure.indexOf(QStringLiteral("。"));
    QString first = end < 0 ? failure : failure.left(end);
    first.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return first.trimmed();
}

QString retry_try_event(int try_number, const QString &failure)
{
    if (failure.isEmpty())
        return QStringLiteral("自動停止の送り直し %1 回目: 送れました").arg(try_number);
    return QStringLiteral("自動停止の送り直し %1 回目: 送れません (%2)").arg(try_number).arg(short_reason(failure));
}

qint64 stop_minute_began(bool sidereal, qint64 tick_utc_ms, const sky_time &sky)
{
    if (!sidereal)
        return tick_utc_ms - ((tick_utc_ms % 60000) + 60000) % 60000;
    // Sidereal seconds into its minute, turned into clock seconds.
    const double into_minute_s = std::fmod(sky.lst_hours * 3600, 60);
    return tick_utc_ms - static_cast<qint64>(std::llround(into_minute_s / sidereal_rate * 1000));
}

QString summary_event(const night_stop &s)
{
    QString text = QStringLiteral("今夜の自動停止: 停止時刻 %1").arg(s.minute);
    if (s.sent_ms) {
        text += QStringLiteral("、追尾停止を送れたのは %1 (分の始まりから %2 秒後、%3 回目)")
                    .arg(log_stamp(*s.sent_ms), seconds_text(*s.sent_ms - s.minute_began_ms))
                    .arg(s.tries);
    } else {
        text += QStringLiteral("、最後に送ろうとしたのは %1 (%2 回)").arg(log_stamp(s.last_try_ms)).arg(s.tries);
    }
    text += QStringLiteral("、送り先 %1、停止前のコマンド %2").arg(s.link, s.pre_stop);
    switch (s.outcome) {
    case night_stop::result::stopped:
        text += QStringLiteral("、結果: 停止しました");
        if (!s.mount_word.isEmpty())
            text += QStringLiteral("、%1").arg(s.mount_word);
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
    return text;
}

}  // namespace pavlune
