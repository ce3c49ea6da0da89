// pavlune --headless: the night core with no display and no window (a
// QCoreApplication), for the computer at the mount, over ssh or under a
// service manager. It reads pavlune.ini in the current folder and arms the
// saved mode at once (--arm), or takes up the night left in pavlune.night
// (--resume), or waits as the window's guardian for the window's process to
// end and then takes up the night the window left (--guard PID). It logs as
// the window does (pavlune.log and standard error, with the countdown), ends
// in order on SIGTERM, SIGINT and SIGHUP, holds the folder's lock, and ends
// when the automatic stop is done.
#pragma once

#include "settings/link_choice.h"
#include "settings/site.h"
#include "settings/sky_option.h"
#include "sky/clock.h"

#include <QString>

#include <optional>

namespace pavlune {

// The exit statuses of the headless run (the man page lists them).
enum headless_status {
    headless_stopped = 0,      // the automatic stop went through
    headless_refused = 1,      // arming refused, settings unreadable or missing, folder held by another copy
    headless_usage = 2,        // a command line it does not understand (from the parser)
    headless_not_sent = 3,     // the automatic stop could not be sent: its tries are over, or were cut short by a signal
    headless_ended_early = 4,  // ended by a signal before the stop: disarmed, the mount not touched
    headless_not_resumed = 5,  // --resume or the guardian: the night's stop moment is more than a day past
};

// What the headless run does with the night.
struct headless_night {
    enum { arm, resume, guard } how = arm;  // --arm, --resume, --guard PID
    qint64 guarded_pid = 0;                  // the window's process, with guard
};

// Runs the night in the current folder and returns the exit status.
// after_stop: the --after-stop command, over the settings file's line 14
// for this run (a headless run saves no settings); site: --latitude and
// --dawn, over lines 20 and 21 likewise; sky: the sky's monitors and
// rules, over lines 22 to 27.
int run_headless(int &argc, char **argv, const headless_night &night, const link_option &link,
                 const clock_source &clock, const std::optional<QString> &after_stop = std::nullopt,
                 const site_option &site = {}, const sky_option &sky = {});

}  // namespace pavlune
