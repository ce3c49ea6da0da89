/*
 * Builds the Japanese texts of the night's log and notes: start, defaults, save, arming,
 * disarming, the condition being met, the pre-stop command, tracking commands and exit. Paths go
 * through native separators, and record numbers go through plain_number or two_digit_text.
 * arming_event is the longest: it names the mode's target and the forecast stop, then appends
 * every setting the night uses.
 */
#include "control/night_record.h"

#include "control/hour_angle.h"
#include "settings/settings_file.h"

#include <QDir>
#include <QProcess>

#include <cmath>

namespace pavlune {

namespace {

QString sidereal_hm(double hour, double minute)
{
    // Each part goes through two_digit_text, and the two are joined with a colon.
    return two_digit_text(hour) + QLatin1Char(':') + two_digit_text(minute);
}

// The object of a transit: "赤経 5時35分", or with the object chosen by
// name "M42 (赤経 5時36分 当日)".
QString object_text(const config_record &c)
{
    // Uses the record's raw hour and minute values, not a rounded right ascension.
    const QString ra = QStringLiteral("赤経 %1時%2分").arg(plain_number(c.ra_hours), plain_number(c.ra_minutes));
    if (c.object_name.isEmpty())
        return ra;
    return QStringLiteral("%1 (%2 当日)").arg(c.object_name, ra);
}

}  // namespace

QString start_event(const QString &folder, const QString &link, bool settings_found)
{
    // PAVLUNE_VERSION is joined to the literal at compile time, so it must expand to a string
    // literal.
    return QStringLiteral("起動 Pavlune Ver " PAVLUNE_VERSION ": フォルダー %1、%2、%3")
        .arg(QDir::toNativeSeparators(folder), link,
             settings_found ? QStringLiteral("設定ファイルを読みました") : QStringLiteral("設定ファイルがないため既定値で開始"));
}

QString defaults_note(const QString &settings_path)
{
    return QStringLiteral("設定ファイルがないため既定値で始めました。設定保存を押すと %1 に保存されます。")
        .arg(QDir::toNativeSeparators(settings_path));
}

QString saved_event(const QString &settings_path)
{
    return QStringLiteral("設定を保存しました: %1").arg(QDir::toNativeSeparators(settings_path));
}

QString arming_event(stop_by mode, const config_record &c, const std::optional<stop_forecast> &forecast,
                     const QString &link)
{
    QString target;
    switch (mode) {
    case stop_by::clock_time:
        // A stop_time that stop_clock_time does not accept is logged as typed, as in limit_words.
        target = QStringLiteral("指定時刻に停止 %1").arg(stop_clock_time(c.stop_time).value_or(c.stop_time));
        break;
    case stop_by::transit:
        target = QStringLiteral("南中したら停止 %1、恒星時 %2").arg(object_text(c), sidereal_hm(c.ra_hours, c.ra_minutes));
        break;
    case stop_by::after_transit: {
        // The sidereal time is taken from the record through after_transit_target, not from a
        // target already kept in the controller state.
        const auto [hour, minute] = after_transit_target(c);
        target = QStringLiteral("南中後に停止 %1 + %2時間%3分、恒星時 %4")
                     .arg(object_text(c), plain_number(c.elapsed_hours), plain_number(c.elapsed_minutes),
                          sidereal_hm(hour, minute));
        break;
    }
    case stop_by::hour_angle:
        target = QStringLiteral("望遠鏡の時角が %1 (子午線から %2 分) になったら停止")
                     .arg(limit_text(c.hour_angle_limit), plain_number(c.hour_angle_limit));
        break;
    default:
        target = QStringLiteral("停止のしかたなし");
        break;
    }
    QString text = QStringLiteral("タイマー実行: ") + target;
    // With no forecast, the event says nothing of when the stop will come.
    if (forecast) {
        const clock_reading at = reading_at(forecast->stop_utc_ms);
        text += QStringLiteral("、停止予定 %1 %2 JST (あと %3)")
                    .arg(at.date_text, at.time_text, countdown_text(forecast->seconds_left));
    }
    // Every setting the night uses: the longitude (the sidereal time), the
    // mount's link and the commands.
    text += QStringLiteral("、東経 %1 度").arg(plain_number(std::round(c.longitude_east * 1e6) / 1e6));
    // An empty link is left out rather than shown blank.
    if (!link.isEmpty())
        text += QStringLiteral("、送り先 %1").arg(link);
    // The pre-stop command is listed only when run_command is on; the after-stop command whenever
    // its text is not empty.
    if (is_on(c.run_command))
        text += QStringLiteral("、停止前にコマンド「%1」").arg(c.command_line);
    if (!c.after_stop_command.isEmpty())
        text += QStringLiteral("、停止後にコマンド「%1」").arg(c.after_stop_command);
    if (is_on(c.park_instead))
        text += QStringLiteral("、停止の代わりにパーク");
    return text;
}

QString disarming_event()
{
    return QStringLiteral("タイマー解除");
}

QString condition_event(stop_by mode, const clock_reading &clock, const sky_time &sky)
{
    if (mode == stop_by::clock_time)
        return QStringLiteral("停止条件成立: %1 JST").arg(clock.time_text);
    return QStringLiteral("停止条件成立: %1 (%2 JST)").arg(sky.text, clock.time_text);
}

QString command_started_event(const QString &command_line, qint64 pid)
{
    QString words;
    // Each word is shown in 「」 exactly as splitCommand split it, so quoting shows up in the log: a
    // "b c" becomes 「a」「b c」.
    for (const QString &word : QProcess::splitCommand(command_line))
        words += QStringLiteral("「%1」").arg(word);
    return QStringLiteral("停止前のコマンドを起動しました (プロセス番号 %1): %2").arg(pid).arg(words);
}

QString command_refused_event(const QString &reason)
{
    return QStringLiteral("停止前のコマンドを起動できないため、すぐに追尾を停止します: %1").arg(reason);
}

QString pre_stop_wait_note(int seconds_left)
{
    return QStringLiteral("停止前のコマンドを実行中です。%1 秒後に追尾を停止します。").arg(seconds_left);
}

QString tracking_event(quint8 mode_byte, bool automatic, const QString &link, const QString &failure)
{
    const QString who = automatic ? QStringLiteral("自動停止") : QStringLiteral("手動");
    // Only mode byte 0x00 is logged as a stop; any other byte is logged as a start.
    const QString what = mode_byte == 0x00 ? QStringLiteral("追尾停止") : QStringLiteral("追尾開始");
    // An empty failure text means the command was sent.
    if (failure.isEmpty())
        return QStringLiteral("%1: %2を送りました (%3)").arg(who, what, link);
    return QStringLiteral("%1: %2を送れませんでした (%3): %4").arg(who, what, link, failure);
}

QString shown_event(const QString &text)
{
    return QStringLiteral("表示: ") + text;
}

QString end_event(bool armed)
{
    // Says whether an armed timer is being abandoned, since no automatic stop happens after exit.
    return armed ? QStringLiteral("終了 (タイマー実行中のまま終了。自動停止は行われません)")
                 : QStringLiteral("終了 (待っている自動停止はありません)");
}

}  // namespace pavlune
