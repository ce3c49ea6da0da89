// The time to the automatic stop, worked out from the same clock readings
// and sidereal times the ticks use, so the figure shown agrees with the tick
// that stops the mount; and the status texts of the window's title.
#pragma once

#include "control/stop_controller.h"
#include "settings/config_record.h"

#include <QString>

#include <functional>
#include <optional>

namespace pavlune {

struct stop_forecast {
    qint64 stop_utc_ms = 0;   // start of the clock second whose first tick stops the mount
    qint64 seconds_left = 0;  // whole seconds from now to then, rounded up
};

// When the armed auto-stop will stop the mount, seen at now_utc_ms: the
// first clock second from now whose reading meets the condition of mode
// (the record as armed; in mode 3 the target kept in state once set).
// Ticks fall just after each half second, so the stop comes on the first
// tick of that second; a condition already met now gives now. Nothing when
// the condition can never be met.
std::optional<stop_forecast> forecast_stop(qint64 now_utc_ms, stop_by mode, const config_record &config,
                                           const controller_state &state);

// The forecast for the first clock second after from whose tick meets a
// condition (met, given the second's start), looked for around an estimate
// of it and seen at now_utc_ms; nothing when no second within two minutes
// of the estimate meets it.
std::optional<stop_forecast> first_second_met(qint64 now_utc_ms, qint64 from, qint64 estimate,
                                              const std::function<bool(qint64)> &met);

// "1:23:45": hours, minutes and seconds, the hours without a leading zero.
QString countdown_text(qint64 seconds);

// "停止まで 1:23:45 (23:41 JST)" while armed.
QString armed_status(const stop_forecast &forecast);
// "停止まで 0:00:04" during the pre-stop wait.
QString waiting_status(int seconds_left);
// "自動停止 23:41:05" after the automatic stop was sent at utc_ms;
// "自動停止できず 23:41:05" when it could not be sent.
QString auto_stop_status(qint64 utc_ms, bool sent);

// What the window says of the auto-stop at now_utc_ms: the status of its
// title and of タイマー実行中's tooltip (the countdown while armed, the
// seconds left during the pre-stop wait, otherwise after_stop: the last
// automatic stop, or nothing), and during the pre-stop wait the note of the
// disabled buttons' tooltips.
struct window_status {
    QString status;
    QString wait_note;
};
// The forecast kept from tick to tick: worked out again only when the mode,
// the record or the mode-3 target changed, or the clock left the span
// between the reading it was made at and the stop.
class forecast_cache {
public:
    std::optional<stop_forecast> at(qint64 now_utc_ms, stop_by mode, const config_record &config,
                                    const controller_state &state);

private:
    bool m_valid = false;
    qint64 m_made_at = 0;
    stop_by m_mode = stop_by::none;
    config_record m_config;
    controller_state m_state;
    std::optional<stop_forecast> m_forecast;
};

// wait_ms_left: the pre-stop wait's time to go while it runs; forecast:
// the stop's, while armed.
window_status status_at(std::optional<qint64> wait_ms_left, bool armed, const std::optional<stop_forecast> &forecast,
                        const QString &after_stop);

// The window's title: "Pavlune Ver" and the version, then " — " and the status when
// there is one.
QString window_title(const QString &status);

}  // namespace pavlune
