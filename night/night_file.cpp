#include "night/night_file.h"

#include "control/countdown.h"
#include "control/night_record.h"
#include "control/stop_controller.h"
#include "settings/settings_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pavlune {

namespace {

// The first line: what the file is and the version of its format. A file
// written by another version is refused, never guessed at.
const QByteArray format_line = QByteArrayLiteral("pavlune-night 1");

QByteArray checksum(const QByteArray &body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

// A path on one line, readable as it stands: only what would break the
// line (and the percent sign itself) is escaped.
QByteArray path_value(const QString &path)
{
    return path.toUtf8().toPercentEncoding("/:+@,~ ()[]");
}

QString path_of(const QByteArray &value)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
}

QString refused(const QString &path, const QString &why)
{
    return QStringLiteral("%1 の夜を引き継げません: %2。ファイルは読まずにそのままにしてあります。")
        .arg(QDir::toNativeSeparators(path), why);
}

QString cannot_write(const QDir &dir, const QString &why)
{
    return QStringLiteral("%1 を書けません: %2。ウィンドウが閉じたときに夜を引き継げません。")
        .arg(QDir::toNativeSeparators(dir.absoluteFilePath(night_file_name)), why);
}

}  // namespace

QByteArray night_bytes(const kept_night &n)
{
    QByteArray body = format_line + '\n';
    body += "pid=" + QByteArray::number(n.pid) + '\n';
    body += "mode=" + QByteArray::number(qint16(n.mode)) + '\n';
    body += "armed_at_utc_ms=" + QByteArray::number(n.armed_at_utc_ms) + '\n';
    body += QByteArrayLiteral("phase=") + (n.phase == kept_phase::armed ? "armed" : "stopping") + '\n';
    if (n.command_started_at_utc_ms != 0)
        body += "command_started_at_utc_ms=" + QByteArray::number(n.command_started_at_utc_ms) + '\n';
    if (n.last_stop_condition_utc_ms != 0)
        body += "last_stop_condition_utc_ms=" + QByteArray::number(n.last_stop_condition_utc_ms) + '\n';
    if (n.stop_sent_at_utc_ms != 0)
        body += "stop_sent_at_utc_ms=" + QByteArray::number(n.stop_sent_at_utc_ms) + '\n';
    if (n.stop_due_at_utc_ms != 0)
        body += "stop_due_at_utc_ms=" + QByteArray::number(n.stop_due_at_utc_ms) + '\n';
    if (!n.stop_minute.isEmpty())
        body += "stop_minute=" + n.stop_minute.toUtf8().toPercentEncoding() + '\n';
    if (!n.stop_limit.isEmpty())
        body += "stop_limit=" + n.stop_limit.toUtf8().toPercentEncoding() + '\n';
    if (!n.stop_reason.isEmpty())
        body += "stop_reason=" + n.stop_reason.toUtf8().toPercentEncoding() + '\n';
    if (n.stop_minute_began_utc_ms != 0)
        body += "stop_minute_began_utc_ms=" + QByteArray::number(n.stop_minute_began_utc_ms) + '\n';
    // Absent for a mount that answered nothing, as before it was asked.
    if (n.answers == mount_answers::echo)
        body += "mount_answers=echo\n";
    else if (n.answers == mount_answers::echo_and_mode)
        body += "mount_answers=echo_and_mode\n";
    // Absent for a link that is not a serial port, as before it was kept.
    if (!n.port.link.isEmpty())
        body += "port_link=" + path_value(n.port.link) + '\n';
    if (!n.port.device.isEmpty())
        body += "port_device=" + path_value(n.port.device) + '\n';
    // The settings as pavlune.ini holds them, in one line.
    body += "settings=" + settings_bytes(n.config).toBase64() + '\n';
    return body + "sha256=" + checksum(body) + '\n';
}

night_file_read parse_night(const QByteArray &bytes, const QString &path)
{
    night_file_read r;
    r.found = true;
    const qsizetype sum_at = bytes.lastIndexOf("sha256=");
    if (!bytes.startsWith(format_line + '\n')) {
        r.error = refused(path, bytes.startsWith("pavlune-night ")
                                    ? QStringLiteral("別のバージョンの Pavlune が書いた形式です (%1)")
                                          .arg(QString::fromUtf8(bytes.left(bytes.indexOf('\n')).left(40)))
                                    : QStringLiteral("Pavlune の夜のファイルではありません"));
        return r;
    }
    if (sum_at < 0 || !bytes.endsWith('\n') || bytes.mid(sum_at + 7).trimmed() != checksum(bytes.left(sum_at))) {
        r.error = refused(path, QStringLiteral("途中で切れているか、書き換えられています"));
        return r;
    }
    QHash<QByteArray, QByteArray> values;
    for (const QByteArray &line : bytes.left(sum_at).split('\n').mid(1)) {
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0) {
            r.error = refused(path, QStringLiteral("読めない行があります"));
            return r;
        }
        values.insert(line.left(eq), line.mid(eq + 1));
    }
    bool pid_ok = false, mode_ok = false, at_ok = false;
    r.night.pid = values.value("pid").toLongLong(&pid_ok);
    r.night.mode = stop_by(values.value("mode").toShort(&mode_ok));
    r.night.armed_at_utc_ms = values.value("armed_at_utc_ms").toLongLong(&at_ok);
    const QByteArray phase = values.value("phase");
    const QByteArray answers = values.value("mount_answers");
    const settings_read settings = parse_settings(QByteArray::fromBase64(values.value("settings")), path);
    if (!pid_ok || !mode_ok || !at_ok || (phase != "armed" && phase != "stopping") || !values.contains("settings")
        || (!answers.isEmpty() && answers != "echo" && answers != "echo_and_mode")
        || !settings.ok() || r.night.mode < stop_by::clock_time || r.night.mode > stop_by::hour_angle) {
        r.error = refused(path, QStringLiteral("欠けている値か読めない値があります"));
        r.night = kept_night{};
        return r;
    }
    r.night.phase = phase == "armed" ? kept_phase::armed : kept_phase::stopping;
    // Absent when no pre-stop command had started.
    r.night.command_started_at_utc_ms = values.value("command_started_at_utc_ms", "0").toLongLong();
    // Absent when this program had run no stop before the arming.
    r.night.last_stop_condition_utc_ms = values.value("last_stop_condition_utc_ms", "0").toLongLong();
    // Absent while the stop had not been handed to the link.
    r.night.stop_sent_at_utc_ms = values.value("stop_sent_at_utc_ms", "0").toLongLong();
    // Absent while no stop was due within the tick.
    r.night.stop_due_at_utc_ms = values.value("stop_due_at_utc_ms", "0").toLongLong();
    // Absent before the stop's condition was met.
    r.night.stop_minute = QString::fromUtf8(QByteArray::fromPercentEncoding(values.value("stop_minute")));
    r.night.stop_minute_began_utc_ms = values.value("stop_minute_began_utc_ms", "0").toLongLong();
    r.night.stop_limit = QString::fromUtf8(QByteArray::fromPercentEncoding(values.value("stop_limit")));
    // Absent but for a night the sky ended, and in a file written before it was kept.
    r.night.stop_reason = QString::fromUtf8(QByteArray::fromPercentEncoding(values.value("stop_reason")));
    // Absent in a file written before the port was kept.
    r.night.port = {path_of(values.value("port_link")), path_of(values.value("port_device"))};
    r.night.config = settings.record;
    r.night.answers = answers == "echo"            ? mount_answers::echo
                      : answers == "echo_and_mode" ? mount_answers::echo_and_mode
                                                   : mount_answers::none;
    return r;
}

night_file_read read_night_file(const QDir &dir)
{
    const QString path = dir.absoluteFilePath(night_file_name);
    QFile file(path);
    if (!file.exists() && !QFileInfo(path).isSymLink())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        night_file_read r;
        r.found = true;
        r.error = refused(path, file.errorString());
        return r;
    }
    // A night file is a few hundred bytes; anything much larger is not one.
    return parse_night(file.read(64 * 1024), path);
}

QString write_night_file(const QDir &dir, const kept_night &night)
{
    QSaveFile file(dir.absoluteFilePath(night_file_name));
    if (!file.open(QIODevice::WriteOnly))
        return cannot_write(dir, file.errorString());
    const QByteArray bytes = night_bytes(night);
    // Synced before the rename, and the folder after it: after a power cut
    // the night is there whole, or the previous one is.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                                    : QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return cannot_write(dir, reason);
    }
    if (!file.commit())
        return cannot_write(dir, file.errorString());
    const int folder = ::open(QFile::encodeName(dir.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

QString remove_night_file(const QDir &dir)
{
    QFile file(dir.absoluteFilePath(night_file_name));
    if (!file.exists() || file.remove())
        return {};
    return QStringLiteral("%1 を消せません: %2。残った夜を後で引き継がないよう、手で消してください。")
        .arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
}

std::optional<qint64> night_stop_moment(const kept_night &night)
{
    controller_state armed;
    armed.timer_armed = 1;
    // Armed again inside the minute its last stop ran in: that minute
    // stops nothing more, the next one does.
    const qint64 from = std::max(night.armed_at_utc_ms, night.last_stop_condition_utc_ms != 0
                                                            ? night.last_stop_condition_utc_ms + 60000
                                                            : night.armed_at_utc_ms);
    const std::optional<stop_forecast> f = forecast_stop(from, night.mode, night.config, armed);
    if (!f)
        return std::nullopt;
    return f->stop_utc_ms;
}

QString night_too_old(const kept_night &night, qint64 now_utc_ms)
{
    const std::optional<qint64> stop = night_stop_moment(night);
    if (!stop || now_utc_ms - *stop <= night_too_old_ms)
        return {};
    const clock_reading due = reading_at(*stop);
    const clock_reading armed = reading_at(night.armed_at_utc_ms);
    return QStringLiteral("%1 の夜 (停止時刻 %1 %2 JST、タイマー実行 %3 %4 JST、プロセス番号 %5) は引き継ぎません: "
                          "停止時刻から 1 日以上たっています。架台には何も送りません。")
        .arg(due.date_text, due.time_text.left(5), armed.date_text, armed.time_text)
        .arg(night.pid);
}

QString set_old_night_aside(const QDir &dir)
{
    const QString from = dir.absoluteFilePath(night_file_name);
    const QString to = dir.absoluteFilePath(old_night_file_name);
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    return QStringLiteral("%1 を %2 に移せません: %3。次に起動する前に手で消してください。")
        .arg(QDir::toNativeSeparators(from), old_night_file_name, QString::fromLocal8Bit(std::strerror(errno)));
}

QString night_summary(const kept_night &night, qint64 now_utc_ms)
{
    controller_state armed;
    armed.timer_armed = 1;
    return QStringLiteral("%1 (プロセス番号 %2)")
        .arg(arming_event(night.mode, night.config,
                          forecast_stop(now_utc_ms, night.mode, night.config, armed)))
        .arg(night.pid);
}

}  // namespace pavlune
