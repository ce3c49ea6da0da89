// The countdown written to the log, for a night that no window shows (the
// headless run): a line when an hour, ten minutes and one minute remain.
// The arming's own line already gives the stop's time and the time left.
#pragma once

#include "control/countdown.h"

#include <QString>

#include <optional>

namespace pavlune {

class countdown_log {
public:
    // The thresholds, in seconds left, that each give a line once.
    static constexpr qint64 marks_s[] = {3600, 600, 60};

    // The forecast seen at a tick (nothing while not armed): the line to
    // write when a mark was passed since the last one seen, otherwise
    // nothing. The first forecast after arming gives no line.
    std::optional<QString> seen(const std::optional<stop_forecast> &forecast);

private:
    std::optional<qint64> m_last_left;
};

}  // namespace pavlune
