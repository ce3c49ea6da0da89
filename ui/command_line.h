// The program's command line: what it asks for, read before the window
// system is started, so --help and --version answer without a display.
#pragma once

#include "settings/link_choice.h"
#include "settings/site.h"
#include "settings/sky_option.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace pavlune {

struct command_line {
    bool night = false;  // --night: start with the red-on-black look
    link_option link;    // --serial, or --indi HOST[:PORT] --indi-device NAME
    bool headless = false;  // --headless: the night with no window (night/headless.h)
    bool arm = false;       // --arm: arm the saved mode at once (with --headless)
    // --after-stop COMMAND: run after the automatic stop (an empty COMMAND
    // sets none); nothing when the option is not given.
    std::optional<QString> after_stop;
    // --latitude DEG and --dawn ALT|off, each over pavlune.ini's value
    // while given.
    site_option site;
    // --weather, --safety-command, --safety-every, --unsafe-delay,
    // --unsafe-on-warning, --lost-monitor-warns, over pavlune.ini's lines
    // 22 to 27 while given.
    sky_option sky;
    bool resume = false;    // --resume: take up the night left in pavlune.night (with --headless)
    qint64 guard_pid = 0;   // --guard PID: take the night up once that process ends (with --headless)

    // Set when the program is to print `message` and end at once with this
    // status instead of opening the window: 0 after --help and --version
    // (the message goes to standard output), 2 for a command line it does
    // not understand (standard error).
    std::optional<int> exit_status;
    QString message;
};

// Reads the arguments, the program's own name first. The options of Qt's
// window system (-platform NAME, -display HOST:N, -style NAME ...) are
// accepted and left for the application object, which reads them itself.
command_line parse_command_line(const QStringList &arguments);

// The one line printed when no window can be opened: no graphical session,
// or a display that cannot be reached.
QString no_display_message();

}  // namespace pavlune
