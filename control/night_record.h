// The texts of the night's record (pavlune.log) and the window's notes, one
// function per event, so the window only says when each event happens.
#pragma once

#include "control/countdown.h"
#include "settings/config_record.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace pavlune {

// Start-up: version, folder, port and device, and whether pavlune.ini was
// found or the defaults are in use.
QString start_event(const QString &folder, const QString &link, bool settings_found);
// Said once when there is no settings file: the defaults are in use and
// where 設定保存 will write the file.
QString defaults_note(const QString &settings_path);
QString saved_event(const QString &settings_path);

// Arming: the mode, its target (the clock time, or the sidereal target) and
// the Japan time the stop falls at, and the pre-stop command if one is set.
// The longitude and, when given, the mount's link are said too.
QString arming_event(stop_by mode, const config_record &config, const std::optional<stop_forecast> &forecast,
                     const QString &link = {});
QString disarming_event();
// The condition met on the tick of this reading and sidereal time.
QString condition_event(stop_by mode, const clock_reading &clock, const sky_time &sky);

QString command_started_event(const QString &command_line, qint64 pid);
QString command_refused_event(const QString &reason);
// What the buttons' tooltips and Label11's say during the pre-stop wait.
QString pre_stop_wait_note(int seconds_left);

// A tracking command sent by hand or by the automatic stop, and its result
// (failure empty when it went through).
QString tracking_event(quint8 mode_byte, bool automatic, const QString &link, const QString &failure);

// A message shown to the user.
QString shown_event(const QString &text);
QString end_event(bool armed);

}  // namespace pavlune
