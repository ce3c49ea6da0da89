// A start that cannot go on: the reason on standard error and in a box.
#pragma once

#include "lifetime/instance_lock.h"

#include <QDir>
#include <QString>

#include <optional>

class QWidget;

namespace pavlune {

class Form1;

// Says why on standard error and in a message box (in the font and colours
// of look, when given), and gives the exit status for main to return (1).
int refuse_start(const QString &why, const QWidget *look = nullptr);

// What came of offer_to_end_night.
enum class night_offer {
    may_start,     // the night has ended; lock holds the folder for this program
    left_running,  // the user chose to leave the night running: a choice, not a fault
    refused,       // the folder is held and cannot be had
};

// The folder is held by another Pavlune (lock). When that one runs a night
// kept in pavlune.night (a headless night, or a guardian that took a
// window's night up), the user is told which (mode, stop time, process) and
// asked whether to end it (SIGTERM: it disarms, the mount is not touched)
// or leave it running. *why says what stands in the way, or (left_running)
// that the night goes on.
night_offer offer_to_end_night(std::optional<instance_lock> &lock, const QDir &folder, qint64 now_utc_ms, QString *why);

// The window has the folder to itself, and pavlune.night is there: a
// night left by a Pavlune that ended while armed, and whose guardian did
// not take it up (none was left, or this window took the folder first).
// The log says so, and the user is asked whether to take it up: yes arms
// the window with the night's settings, as --resume would (a stop minute
// passed meanwhile stops the mount at once); no sets the file aside as
// pavlune.night.old. A night more than a day old is set aside without
// asking; a file that cannot be read is left as it is. Called with the
// window loaded, before it is shown.
void offer_to_resume_night(Form1 &window, const QDir &folder, qint64 now_utc_ms);

}  // namespace pavlune
