// The armed night kept on disk: pavlune.night beside pavlune.ini, written
// when a night is armed and while its stop is under way, removed when the
// night ends (disarmed, the stop went through, its tries are over, an end the
// user agreed to). A program that dies while armed leaves it behind, and
// `pavlune --headless --resume` (or the guardian the window starts) takes the
// night up from it.
//
// The file is a few "key=value" lines after a first line naming the format
// and its version, ending in a checksum of everything before it. A file of
// another version, cut short or changed is refused as a whole with the
// reason: a night is never taken up from half a file.
#pragma once

#include "mount/tracking_link.h"
#include "settings/config_record.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <optional>

namespace pavlune {

inline const QString night_file_name = QStringLiteral("pavlune.night");

// Where the night stood when it was written.
enum class kept_phase {
    armed,     // waiting for the stop's minute
    stopping,  // the condition was met; the stop had not gone through yet
};

struct kept_night {
    config_record config;       // the settings in use when armed
    stop_by mode = stop_by::none; // the stop mode armed (numbered as the settings number it)
    qint64 armed_at_utc_ms = 0; // the moment of arming, on the program's clock
    kept_phase phase = kept_phase::armed;
    // When the pre-stop command started (stopping with a command), on the
    // program's clock; 0 when none did. A night taken up keeps the head
    // start the command was promised.
    qint64 command_started_at_utc_ms = 0;
    // The tick that met the condition of the last stop this program ran,
    // on its clock; 0 when none did. A night armed again inside that stop's
    // minute (the next night's arming, made at once) is taken up as it was
    // armed: that minute stops nothing more.
    qint64 last_stop_condition_utc_ms = 0;
    // When the stop was handed to the link, on the program's clock; 0
    // before. A night taken up with it may have stopped the mount already:
    // the program may have ended between the bytes and their answer.
    qint64 stop_sent_at_utc_ms = 0;
    // Written while armed, just before the stop's moment: the stop's bytes
    // go from then on, and the record after them may come too late to be
    // read. A night taken up past it may have stopped the mount already.
    // 0 when no stop was due yet.
    qint64 stop_due_at_utc_ms = 0;
    // The minute that met the stop's condition, as the summary names it,
    // and when that minute began on the program's clock: a night taken up
    // mid-stop tells the morning the minute and the lateness of the stop
    // it finishes. Empty and 0 before the condition.
    QString stop_minute;
    qint64 stop_minute_began_utc_ms = 0;
    // The limit that met the condition (time, transit, offset, hour_angle,
    // dawn, unsafe); empty before it. For an unsafe sky, why it was unsafe
    // (the lights, the command's line, a monitor lost), which the summary
    // and the after-stop command of a night taken up still tell.
    QString stop_limit;
    QString stop_reason;
    qint64 pid = 0;             // the process that holds the night
    // What the mount answered at arming: a night whose mount answered
    // waits for its word on the stop, after being taken up too.
    mount_answers answers = mount_answers::none;
    // The serial port the stop goes to, as seen at arming: a night taken up
    // sends there or nowhere. Empty in a file written before it was kept,
    // which is taken up as it was then.
    port_seen port;

    bool operator==(const kept_night &) const = default;
};

struct night_file_read {
    bool found = false;  // the file is there (and was read, or refused)
    kept_night night;    // valid only when found and error is empty
    QString error;       // why the file cannot be taken up
    bool ok() const { return found && error.isEmpty(); }
};

// The file's bytes for a night, and the night held by such bytes; path
// names the file in the reason a refusal gives.
QByteArray night_bytes(const kept_night &night);
night_file_read parse_night(const QByteArray &bytes, const QString &path);

// Reads, writes (atomically: the old file stays whole until the new one is
// complete and synced) and removes pavlune.night in dir. write and remove
// return the reason when they could not, an empty text when they did.
night_file_read read_night_file(const QDir &dir);
QString write_night_file(const QDir &dir, const kept_night &night);
QString remove_night_file(const QDir &dir);

// A night whose stop moment is this long past is over: it is not taken up.
inline constexpr qint64 night_too_old_ms = 24LL * 3600 * 1000;
// The name a night too old to take up is moved to, beside pavlune.night.
inline const QString old_night_file_name = QStringLiteral("pavlune.night.old");

// When the night's stop was due: the first stop moment after its arming
// (after the minute its last stop ran in, for a night armed again inside
// it). Nothing for the stop at the telescope's hour angle, which no clock
// foretells.
std::optional<qint64> night_stop_moment(const kept_night &night);
// Why the night is not taken up at now_utc_ms: its stop moment is more
// than a day past; the reason names the night's date. Empty when it may be
// taken up.
QString night_too_old(const kept_night &night, qint64 now_utc_ms);
// Moves pavlune.night aside as pavlune.night.old (replacing an older one),
// so that the next start arms afresh; the reason when it could not.
QString set_old_night_aside(const QDir &dir);

// One line for the user: the mode and its stop time as the log's arming
// line says them (the time left counted from now_utc_ms), and the process
// that holds the night.
QString night_summary(const kept_night &night, qint64 now_utc_ms);

}  // namespace pavlune
