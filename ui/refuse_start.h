// A start that cannot go on: the reason on standard error and in a box.
#pragma once

#include "lifetime/instance_lock.h"

#include <QDir>
#include <QString>

#include <optional>

class QWidget;

namespace pavlune {

// Says why on standard error and in a message box (in the font and colours
// of look, when given), and gives the exit status for main to return (1).
int refuse_start(const QString &why, const QWidget *look = nullptr);

// The folder is held by another Pavlune (lock). When that one runs a night
// kept in pavlune.night (a headless night, or a guardian that took a
// window's night up), the user is told which (mode, stop time, process) and
// asked whether to end it (SIGTERM: it disarms, the mount is not touched)
// or leave it running. True once the night has ended and lock holds the
// folder for this program; false, with *why, when it must not start.
bool offer_to_end_night(std::optional<instance_lock> &lock, const QDir &folder, qint64 now_utc_ms, QString *why);

}  // namespace pavlune
