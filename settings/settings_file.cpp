#include "settings/settings_file.h"

#include "settings/sky_option.h"

#include "settings/link_choice.h"
#include "settings/longitude.h"
#include "settings/site.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace pavlune {

namespace {

constexpr int line_count = 11;

QString native_path(const QDir &dir)
{
    return QDir::toNativeSeparators(dir.absoluteFilePath(settings_file_name));
}

QString cannot_read(const QDir &dir, const QString &reason)
{
    return QStringLiteral("設定ファイル %1 を読めません: %2").arg(native_path(dir), reason);
}

// Why a save failed, in the user's words and with what to do, looked up
// from the folder and the file themselves: the reasons Qt gives ("Existing
// file ... is not writable") are in English and say nothing of a remedy.
QString save_reason(const QDir &dir, const QString &qt_reason, int error)
{
    const QByteArray folder = QFile::encodeName(dir.absolutePath());
    const QString path = dir.absoluteFilePath(settings_file_name);
    const QFileInfo file(path);
    struct statvfs disk {};
    const bool disk_known = ::statvfs(folder.constData(), &disk) == 0;
    if (error == EROFS || (disk_known && (disk.f_flag & ST_RDONLY)))
        return QStringLiteral("このフォルダーのあるディスクは読み込み専用です。書き込めるフォルダーに移って Pavlune を起動し直してください。");
    if (error == ENOSPC || error == EDQUOT || (disk_known && disk.f_bavail == 0))
        return QStringLiteral("ディスクがいっぱいです。いらないファイルを消して空きを作ってから、もう一度「設定保存」を押してください。");
    if (file.isDir())
        return QStringLiteral("%1 という名前のフォルダーがあります。そのフォルダーの名前を変えるか移してから、もう一度「設定保存」を押してください。")
            .arg(settings_file_name);
    const bool folder_writable = ::access(folder.constData(), W_OK | X_OK) == 0;
    const bool file_writable = file.exists() && ::access(QFile::encodeName(path).constData(), W_OK) == 0;
    if (!folder_writable && file.exists() && !file_writable)
        return QStringLiteral("%1 にもこのフォルダーにも書き込む許可がありません。端末で chmod u+w \"%2\" を実行するか、"
                              "書き込めるフォルダーから Pavlune を起動してください。")
            .arg(settings_file_name, QDir::toNativeSeparators(path));
    if (!folder_writable && !file.exists())
        return QStringLiteral("このフォルダーに書き込む許可がありません。書き込めるフォルダー (ホームフォルダーの中など) から "
                              "Pavlune を起動してください。");
    if (error == EPERM || error == EACCES)
        return QStringLiteral("書き込む許可がありません (%1)。ファイルとフォルダーの持ち主と許可を確かめてください。").arg(qt_reason);
    return QStringLiteral("%1。フォルダーに書き込めるか、ディスクに空きがあるかを確かめてください。").arg(qt_reason);
}

QString cannot_save(const QDir &dir, const QString &reason, int error = errno)
{
    return QStringLiteral("設定ファイル %1 を保存できません: %2").arg(native_path(dir), save_reason(dir, reason, error));
}

// UTF-8 when the bytes are valid UTF-8, otherwise Shift_JIS.
QString decode(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    QStringDecoder sjis("Shift_JIS");
    if (sjis.isValid())
        return sjis(bytes);
    return text;
}

// The file's lines without their CR LF or LF ends.
QStringList split_lines(const QString &text)
{
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('\n')))
        lines.removeLast();
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

// A text line: as it stands, or the text between quotes when the whole line
// is quoted. A carriage return left inside the line is a line break too, and
// reads as a blank, as the writer would write it.
QString text_value(const QString &line)
{
    if (line.size() >= 2 && line.startsWith(QLatin1Char('"')) && line.endsWith(QLatin1Char('"')))
        return single_line(line.mid(1, line.size() - 2));
    return single_line(line);
}

QString trimmed_blanks(const QString &line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(line[begin]))
        ++begin;
    while (end > begin && blank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

// Whether a decimal number out of a double's range ("123.4e5", no sign) is
// too large rather than too small: its first significant digit stands at
// or above the units.
bool too_large(const char *begin, const char *end)
{
    long long exponent = 0;  // of the first significant digit, as written
    long long zeros_after_point = 0;
    bool found = false;
    bool after_point = false;
    const char *p = begin;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.')
            after_point = true;
        else if (found && !after_point)
            ++exponent;
        else if (!found && *p != '0') {
            found = true;
            exponent = after_point ? -(zeros_after_point + 1) : 0;
        } else if (!found && after_point)
            ++zeros_after_point;
    }
    if (!found)
        return false;
    if (p != end) {
        const char *e_begin = p + 1 + (p + 1 != end && p[1] == '+');
        long long e = 0;
        if (std::from_chars(e_begin, end, e).ec == std::errc::result_out_of_range)
            return *e_begin != '-';
        // A line is far shorter than this, so the sum cannot overflow.
        exponent += std::clamp(e, -1'000'000'000'000LL, 1'000'000'000'000LL);
    }
    return exponent >= 0;
}

// A numeric line: one decimal number between optional blanks and tabs.
bool number_value(const QString &line, double *value)
{
    static const QRegularExpression number(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    const QString t = trimmed_blanks(line);
    if (!number.match(t).hasMatch())
        return false;
    // Read in the C form, with "." as the point whatever the locale.
    const QByteArray digits = t.toLatin1();
    const char *begin = digits.constData();
    const char *end = begin + digits.size();
    const bool negative = *begin == '-';
    if (*begin == '+' || *begin == '-')
        ++begin;
    double v = 0;
    const std::from_chars_result read = std::from_chars(begin, end, v);
    if (read.ec == std::errc::result_out_of_range) {
        // Too large for a double is no value; too small reads as 0.
        if (too_large(begin, end))
            return false;
        v = 0;
    } else if (read.ec != std::errc() || read.ptr != end) {
        return false;
    }
    *value = negative ? -v : v;
    return true;
}

// A whole-number line (mode, port choice, run flag): the number rounded to
// the nearest whole, halves to even, within the small-integer range.
bool small_integer_value(const QString &line, int *value)
{
    double v;
    if (!number_value(line, &v))
        return false;
    const double rounded = std::nearbyint(v);
    if (rounded < std::numeric_limits<qint16>::min() || rounded > std::numeric_limits<qint16>::max())
        return false;
    *value = static_cast<int>(rounded);
    return true;
}

// What each line of the file holds, as the window names it.
QString line_field(int line_no)
{
    static const char *const fields[line_count] = {
        "停止のしかた", "停止時刻", "経過時間", "経過分", "東経", "赤経の時",
        "赤経の分", "ポートの選択", "その他のポート番号", "コマンドを実行するか", "コマンド",
    };
    return line_no >= 1 && line_no <= line_count ? QString::fromUtf8(fields[line_no - 1]) : QString();
}

// What the user can do about a file that holds no settings.
QString bad_file_advice()
{
    return QStringLiteral("値を直すか、ファイルを消すか名前を変えると、既定値で始まります。");
}

// A line as an error message quotes it: cut short when long.
QString shown_line(const QString &line)
{
    constexpr qsizetype longest = 60;
    return line.size() <= longest ? line : line.left(longest) + QStringLiteral("…");
}

// Lines 12 and 13, when line 12 holds something: the INDI server
// (HOST[:PORT]) and the device. A server without a device, or a line 12
// that names no server, is an error: the mount would otherwise be driven
// through a link the user did not choose.
void indi_lines(const QStringList &lines, const QString &path, settings_read *result)
{
    if (lines.size() < 12 || lines[11].trimmed().isEmpty())
        return;
    const std::optional<indi_address> server = parse_indi_server(lines[11]);
    if (!server) {
        result->error = QStringLiteral("設定ファイル %1 の 12 行目が INDI サーバーの指定 (ホスト名:ポート番号) ではありません: 「%2」")
                            .arg(path, shown_line(lines[11]));
        result->record = config_record{};
        return;
    }
    const QString device = lines.size() > 12 ? text_value(lines[12]) : QString();
    if (device.trimmed().isEmpty()) {
        result->error = QStringLiteral("設定ファイル %1 の 13 行目に INDI の装置名がありません (12 行目は INDI サーバー %2)")
                            .arg(path, server->text());
        result->record = config_record{};
        return;
    }
    result->record.indi_server = server->text();
    result->record.indi_device = device;
}

// Lines 15 and 16, when there: the telescope's hour-angle limit in minutes
// and whether the stop parks the mount. An empty line keeps the default.
void hour_angle_lines(const QStringList &lines, const QString &path, settings_read *result)
{
    static const char *const fields[] = {"望遠鏡の時角の限界 (分)", "停止の代わりにパーク"};
    for (int i = 14; i < 16 && i < lines.size(); ++i) {
        if (trimmed_blanks(lines[i]).isEmpty())
            continue;
        double limit = 0;
        int park = 0;
        const bool ok = i == 14 ? number_value(lines[i], &limit) : small_integer_value(lines[i], &park);
        if (!ok) {
            result->error = QStringLiteral("設定ファイル %1 の %2 行目 (%3) が数値ではありません: 「%4」。%5")
                                .arg(path)
                                .arg(i + 1)
                                .arg(QString::fromUtf8(fields[i - 14]))
                                .arg(shown_line(lines[i]))
                                .arg(bad_file_advice());
            result->record = config_record{};
            return;
        }
        if (i == 14)
            result->record.hour_angle_limit = limit;
        else
            result->record.park_instead = park;
    }
}

// Lines 17 and 18, when there: the object chosen by name, and J2000 when
// right ascensions are typed for it. An empty line keeps the default.
void object_lines(const QStringList &lines, const QString &path, settings_read *result)
{
    if (lines.size() >= 17)
        result->record.object_name = text_value(lines[16]).trimmed();
    if (lines.size() < 18 || trimmed_blanks(lines[17]).isEmpty())
        return;
    if (trimmed_blanks(lines[17]).compare(ra_epoch_j2000_text, Qt::CaseInsensitive) != 0) {
        result->error = QStringLiteral("設定ファイル %1 の 18 行目 (赤経の元期) が J2000 ではありません: 「%2」。%3")
                            .arg(path, shown_line(lines[17]), bad_file_advice());
        result->record = config_record{};
        return;
    }
    result->record.ra_epoch = ra_epoch_j2000;
}

// Lines 20 and 21, when there: the observer's latitude and the Sun's
// altitude that ends the night at dawn, in degrees. An empty line is an
// unknown latitude, a night that does not end at dawn.
void site_lines(const QStringList &lines, const QString &path, settings_read *result)
{
    static const char *const fields[] = {"観測地の北緯", "夜明けの太陽の高度"};
    for (int i = 19; i < 21 && i < lines.size(); ++i) {
        if (trimmed_blanks(lines[i]).isEmpty())
            continue;
        double degrees = 0;
        const bool number = number_value(lines[i], &degrees);
        const bool allowed = i == 19 ? degrees >= -90 && degrees <= 90 : dawn_altitude_allowed(degrees);
        if (!number || !allowed) {
            result->error = QStringLiteral("設定ファイル %1 の %2 行目 (%3) が%4: 「%5」。%6")
                                .arg(path)
                                .arg(i + 1)
                                .arg(QString::fromUtf8(fields[i - 19]))
                                .arg(number ? QStringLiteral(" -90 度から 90 度の範囲外です") : QStringLiteral("数値ではありません"))
                                .arg(shown_line(lines[i]))
                                .arg(bad_file_advice());
            result->record = config_record{};
            return;
        }
        if (i == 19)
            result->record.latitude_north = site_degrees(degrees);
        else
            result->record.dawn_altitude = degrees;
    }
}

// Lines 22 to 27, when there: the INDI weather device, the safety
// command, seconds between its runs, the grace delay of an unsafe sky in
// seconds, and 1 while a warning counts as unsafe, 1 while a lost monitor
// only warns. An empty line keeps the default.
void sky_lines(const QStringList &lines, const QString &path, settings_read *result)
{
    config_record &r = result->record;
    auto refuse = [&](int i, const QString &field, const QString &what) {
        result->error = QStringLiteral("設定ファイル %1 の %2 行目 (%3) が%4: 「%5」。%6")
                            .arg(path)
                            .arg(i + 1)
                            .arg(field, what, shown_line(lines[i]), bad_file_advice());
        result->record = config_record{};
    };
    if (lines.size() > 21 && !trimmed_blanks(lines[21]).isEmpty()) {
        const QString device = text_value(lines[21]).trimmed();
        if (!weather_device_problem(device).isEmpty())
            return refuse(21, QStringLiteral("気象装置"), QStringLiteral(" DEVICE、DEVICE@HOST、DEVICE@HOST:PORT のどれでもありません"));
        r.weather_device = device;
    }
    if (lines.size() > 22 && !text_value(lines[22]).trimmed().isEmpty())
        r.safety_command = text_value(lines[22]);
    static const char *const fields[] = {"安全確認コマンドの間隔 (秒)", "危険の猶予 (秒)", "警告を危険とみなす", "監視が失われても警告のみ"};
    for (int i = 23; i < 27 && i < lines.size(); ++i) {
        if (trimmed_blanks(lines[i]).isEmpty())
            continue;
        double v = 0;
        const bool number = number_value(lines[i], &v);
        const bool whole = number && v == std::floor(v) && std::abs(v) < 1e9;
        const int n = whole ? int(v) : 0;
        const bool allowed = whole
                          && (i == 23   ? safety_every_allowed(n)
                              : i == 24 ? unsafe_delay_allowed(n)
                                        : n == 0 || n == 1);
        if (!allowed)
            return refuse(i, QString::fromUtf8(fields[i - 23]),
                          !number  ? QStringLiteral("数値ではありません")
                          : i < 25 ? QStringLiteral("範囲外の秒数です")
                                   : QStringLiteral(" 0 でも 1 でもありません"));
        if (i == 23)
            r.safety_every_s = n;
        else if (i == 24)
            r.unsafe_delay_s = n;
        else if (i == 25)
            r.unsafe_on_warning = n == 1;
        else
            r.lost_monitor_warns = n == 1;
    }
}

}  // namespace

QString plain_number(double value)
{
    if (value == 0)
        return QStringLiteral("0");  // also for -0
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

QString single_line(const QString &text)
{
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

QByteArray settings_bytes(const config_record &r)
{
    auto text = [](const QString &value) {
        // A line break inside a value would end its line early and move
        // every later value down a line.
        const QString t = single_line(value);
        // A text that begins with a quote is quoted, or the reader would
        // take its first quoted part for the whole.
        return t.startsWith(QLatin1Char('"')) ? QLatin1Char('"') + t + QLatin1Char('"') : t;
    };
    QStringList lines = {
        QString::number(r.stop_mode),     text(r.stop_time),
        plain_number(r.elapsed_hours),    plain_number(r.elapsed_minutes),
        plain_number(site_degrees(r.longitude_east)), plain_number(r.ra_hours),
        plain_number(r.ra_minutes),       QString::number(r.port_choice),
        plain_number(r.other_port),       QString::number(r.run_command),
        text(r.command_line),
    };
    // The INDI link adds two lines; with the serial link the file keeps
    // its eleven.
    if (!r.indi_server.isEmpty())
        lines << r.indi_server << text(r.indi_device);
    // The after-stop command is line 14, with lines 12 and 13 empty for the
    // serial link; without it the file keeps its eleven or thirteen lines.
    const bool after_stop = !single_line(r.after_stop_command).trimmed().isEmpty();
    // The telescope's hour-angle limit and the park are lines 15 and 16,
    // written only while they are in use (the mode, the park, a limit other
    // than the meridian), so a file that never used them keeps its length.
    const bool hour_angle_used = r.stop_mode == 4 || r.hour_angle_limit != 0 || r.park_instead != 0;
    // The object chosen by name is line 17 and the J2000 choice line 18,
    // each written only while in use; the lines before them stay empty.
    const QString object = single_line(r.object_name).trimmed();
    const bool object_lines_used = !object.isEmpty() || r.ra_epoch == ra_epoch_j2000;
    // A serial port chosen by name is line 19, written only while one is
    // chosen, the unused lines before it empty; a file that never chose one
    // keeps its length.
    const bool port_used = !single_line(r.serial_device).trimmed().isEmpty();
    if (after_stop || hour_angle_used || object_lines_used || port_used) {
        while (lines.size() < 13)
            lines << QString();
        lines << (after_stop ? text(r.after_stop_command) : QString());
    }
    if (hour_angle_used)
        lines << plain_number(r.hour_angle_limit) << QString::number(r.park_instead);
    if (object_lines_used || port_used) {
        while (lines.size() < 16)
            lines << QString();
        lines << text(object);
        if (r.ra_epoch == ra_epoch_j2000)
            lines << ra_epoch_j2000_text;
        else if (port_used)
            lines << QString();
    }
    if (port_used)
        lines << text(r.serial_device);
    // The latitude is line 20 and the dawn's altitude line 21, each written
    // only while set (an empty line 20 before a dawn), after empty lines
    // for whatever before them is unused.
    if (r.latitude_north || r.dawn_altitude) {
        while (lines.size() < 19)
            lines << QString();
        lines << (r.latitude_north ? plain_number(site_degrees(*r.latitude_north)) : QString());
        if (r.dawn_altitude)
            lines << plain_number(*r.dawn_altitude);
    }
    // The sky's monitors and rules are lines 22 to 27, all six written
    // while any differs from the defaults, after empty lines for whatever
    // before them is unused; a file that never used them keeps its length.
    const config_record defaults;
    const QString device = single_line(r.weather_device).trimmed();
    const bool command_used = !single_line(r.safety_command).trimmed().isEmpty();
    if (!device.isEmpty() || command_used || r.safety_every_s != defaults.safety_every_s
        || r.unsafe_delay_s != defaults.unsafe_delay_s || r.unsafe_on_warning || r.lost_monitor_warns) {
        while (lines.size() < 21)
            lines << QString();
        lines << text(device) << (command_used ? text(r.safety_command) : QString()) << QString::number(r.safety_every_s)
              << QString::number(r.unsafe_delay_s) << QString::number(int(r.unsafe_on_warning))
              << QString::number(int(r.lost_monitor_warns));
    }
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += line.toUtf8();
        bytes += "\r\n";
    }
    return bytes;
}

settings_read read_settings(const QDir &dir)
{
    const QString path = dir.absoluteFilePath(settings_file_name);
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return {};  // first start: the defaults, the file comes with the first save

    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        const QString reason = info.isDir() ? QStringLiteral("フォルダーです") : file.errorString();
        return {config_record{}, cannot_read(dir, reason)};
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {config_record{}, cannot_read(dir, file.errorString())};
    return parse_settings(bytes, native_path(dir));
}

settings_read parse_settings(const QByteArray &bytes, const QString &path)
{
    settings_read result;
    const QString text = decode(bytes);
    if (text.trimmed().isEmpty()) {
        result.error = QStringLiteral("設定ファイルが空です: %1。ファイルを消すか名前を変えると、既定値で始まります。").arg(path);
        return result;
    }
    const QStringList lines = split_lines(text);
    if (lines.size() < line_count) {
        result.error = QStringLiteral("設定ファイル %1 は %2 行目 (%3) がありません (%4 行で終わっています)。%5")
                           .arg(path)
                           .arg(lines.size() + 1)
                           .arg(line_field(lines.size() + 1))
                           .arg(lines.size())
                           .arg(bad_file_advice());
        return result;
    }

    config_record &r = result.record;
    int bad_line = 0;
    auto whole = [&](int line_no, int *field) {
        if (!bad_line && !small_integer_value(lines[line_no - 1], field))
            bad_line = line_no;
    };
    auto number = [&](int line_no, double *field) {
        if (!bad_line && !number_value(lines[line_no - 1], field))
            bad_line = line_no;
    };
    whole(1, &r.stop_mode);
    r.stop_time = text_value(lines[1]);
    number(3, &r.elapsed_hours);
    number(4, &r.elapsed_minutes);
    number(5, &r.longitude_east);
    r.longitude_east = site_degrees(r.longitude_east);  // as it is written
    number(6, &r.ra_hours);
    number(7, &r.ra_minutes);
    whole(8, &r.port_choice);
    number(9, &r.other_port);
    whole(10, &r.run_command);
    r.command_line = text_value(lines[10]);
    if (bad_line) {
        result.error = QStringLiteral("設定ファイル %1 の %2 行目 (%3) が数値ではありません: 「%4」。%5")
                           .arg(path)
                           .arg(bad_line)
                           .arg(line_field(bad_line))
                           .arg(shown_line(lines[bad_line - 1]))
                           .arg(bad_file_advice());
        result.record = config_record{};
        return result;
    }
    indi_lines(lines, path, &result);
    // A line 14 of blanks is no command, as the writer leaves it out.
    if (result.ok() && lines.size() >= 14 && !text_value(lines[13]).trimmed().isEmpty())
        result.record.after_stop_command = text_value(lines[13]);
    if (result.ok())
        hour_angle_lines(lines, path, &result);
    if (result.ok())
        object_lines(lines, path, &result);
    if (result.ok() && lines.size() >= 19 && !text_value(lines[18]).trimmed().isEmpty())
        result.record.serial_device = text_value(lines[18]);
    if (result.ok())
        site_lines(lines, path, &result);
    if (result.ok())
        sky_lines(lines, path, &result);
    return result;
}

QString write_settings(const QDir &dir, const config_record &record)
{
    const QString path = dir.absoluteFilePath(settings_file_name);
    QSaveFile file(path);
    // The new file is written beside the old one and renamed over it. Only
    // where the folder may not be written but pavlune.ini may (a file set up
    // for the user in a folder that is not theirs) is the file written in
    // place instead: Qt takes that way only when the file beside it cannot be
    // created for want of permission, and pavlune.ini itself opens for
    // writing. The kernel decides both with the rights the program really
    // has.
    file.setDirectWriteFallback(QFileInfo(path).isFile());
    if (!file.open(QIODevice::WriteOnly))
        return cannot_save(dir, file.errorString());
    const QByteArray bytes = settings_bytes(record);
    // Flushed and synced here, before commit: commit() alone reports success
    // when its own flush fails on a full disk, and puts an empty file in
    // place of the old one.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const int error = errno;
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                                    : QString::fromLocal8Bit(std::strerror(error));
        file.cancelWriting();
        return cannot_save(dir, reason, error);
    }
    if (!file.commit())
        return cannot_save(dir, file.errorString());
    // The rename lives in the folder: sync it too, so the new file and not
    // the old one is there after a power cut. A folder that cannot be
    // opened for this (no read permission) is left to the system.
    const int folder = ::open(QFile::encodeName(dir.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        const bool synced = ::fsync(folder) == 0 || errno == EINVAL;
        const int sync_error = errno;
        ::close(folder);
        if (!synced)
            return cannot_save(dir, QString::fromLocal8Bit(std::strerror(sync_error)), sync_error);
    }
    return {};
}

}  // namespace pavlune
