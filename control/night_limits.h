// What can end the night. The stop mode's moment is one limit (a clock
// time, a transit, a time after it, the telescope's hour angle); dawn, the
// Sun rising through a chosen altitude, is another; a sky unsafe for the
// grace delay is a third. The earliest wins, and the stop that follows is
// the same whichever it is.
#pragma once

#include "settings/config_record.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace pavlune {

enum class night_limit { time, transit, offset, hour_angle, dawn, unsafe };

// The limit of a stop mode (the settings' numbers).
night_limit mode_limit(stop_by mode);
// The limit as the after-stop command is told it (PAVLUNE_LIMIT): time,
// transit, offset, hour_angle, dawn or unsafe.
QString limit_code(night_limit limit);
// The dawn altitude in words: 天文薄明 (-18°), 航海薄明 (-12°), 市民薄明
// (-6°), or the altitude given (太陽高度 -15.5°).
QString dawn_words(double altitude_deg);
// The limit in a few words for the log, the summary and the window:
// 指定時刻 21:30, 南中, 南中後, 望遠鏡の時角, 夜明け 航海薄明 (-12°), 空の危険.
QString limit_words(night_limit limit, const config_record &config);

// When a limit will come, as seen now.
struct limit_forecast {
    night_limit limit = night_limit::time;
    enum class kind { at, unknown, not_tonight };
    kind what = kind::unknown;
    qint64 utc_ms = 0;  // when what is at
};

// Which of the limits met on one tick ends the night: the one whose moment
// came first, whatever order they were looked at in (a tie goes to the
// stop mode's, the one the user chose first).
night_limit first_met(const std::vector<limit_forecast> &met);

// Every limit with its forecast, the first one to come marked ◎, on one
// line: "◎夜明け 航海薄明 (-12°) 03:41:12 JST、指定時刻 06:00 06:00:00 JST".
// Moments more than a day from now carry their date.
QString limits_text(const std::vector<limit_forecast> &limits, const config_record &config, qint64 now_utc_ms);

}  // namespace pavlune
