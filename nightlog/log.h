// The night's record: one logging category per part of the program. Code
// writes a line where the thing happens, with qCInfo(lc_stop) and the like;
// where the lines go (pavlune.log, standard error) is decided in one place.
#pragma once

#include <QLoggingCategory>

namespace pavlune {

Q_DECLARE_LOGGING_CATEGORY(lc_start)     // start and end of the program
Q_DECLARE_LOGGING_CATEGORY(lc_settings)  // pavlune.ini read and saved
Q_DECLARE_LOGGING_CATEGORY(lc_stop)      // arming, the stop condition, the stop sequence
Q_DECLARE_LOGGING_CATEGORY(lc_mount)     // commands to the mount and their results
Q_DECLARE_LOGGING_CATEGORY(lc_sleep)     // the sleep inhibitor
Q_DECLARE_LOGGING_CATEGORY(lc_ui)        // messages shown to the user
Q_DECLARE_LOGGING_CATEGORY(lc_command)   // the output of the commands the night starts: pavlune.log only
// The night's sequence moving on, for developers: off unless
// QT_LOGGING_RULES="pavlune.phase.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lc_phase)

}  // namespace pavlune
