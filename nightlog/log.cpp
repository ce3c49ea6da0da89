/*
 * Defines the program's logging categories, each named "pavlune." plus its part; pavlune.phase
 * enables only info and above unless rules enable debug.
 */
#include "nightlog/log.h"

namespace pavlune {

Q_LOGGING_CATEGORY(lc_start, "pavlune.start")
Q_LOGGING_CATEGORY(lc_settings, "pavlune.settings")
Q_LOGGING_CATEGORY(lc_stop, "pavlune.stop")
Q_LOGGING_CATEGORY(lc_mount, "pavlune.mount")
Q_LOGGING_CATEGORY(lc_sleep, "pavlune.sleep")
Q_LOGGING_CATEGORY(lc_ui, "pavlune.ui")
Q_LOGGING_CATEGORY(lc_command, "pavlune.command")
Q_LOGGING_CATEGORY(lc_phase, "pavlune.phase", QtInfoMsg)

}  // namespace pavlune
