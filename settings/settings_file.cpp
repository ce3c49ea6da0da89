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

// A whole-number line (mode, port choice, a check box): the number rounded
// to the nearest whole, halves to even, within the small-integer range.
bool small_integer_value(const QString &line, qint16 *value)
{
    double v;
    if (!number_value(line, &v))
        return false;
    const double rounded = std::nearbyint(v);
    if (rounded < std::numeric_limits<qint16>::min() || rounded > std::numeric_limits<qint16>::max())
        return false;
    *value = static_cast<qint16>(rounded);
    return true;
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

// A text as a line of the file: one line, and quoted when it begins with
// a quote, or the reader would take its first quoted part for the whole.
QString text_line(const QString &value)
{
    const QString t = single_line(value);
    return t.startsWith(QLatin1Char('"')) ? QLatin1Char('"') + t + QLatin1Char('"') : t;
}

// What a line's reader says of a value it cannot take, after "が".
const QString not_a_number = QStringLiteral("数値ではありません");

// The readers of the lines. Each takes the line as it stands into the
// record and gives an empty text, or says what is wrong with it.
using line_reader = QString (*)(const QString &line, config_record &r);

template <double config_record::*field>
QString read_number(const QString &line, config_record &r)
{
    return number_value(line, &(r.*field)) ? QString() : not_a_number;
}

template <typename choice, choice config_record::*field>
QString read_choice(const QString &line, config_record &r)
{
    qint16 n = 0;
    if (!small_integer_value(line, &n))
        return not_a_number;
    r.*field = static_cast<choice>(n);  // a number outside the known ones too, kept as read
    return {};
}

template <QString config_record::*field>
QString read_text(const QString &line, config_record &r)
{
    r.*field = text_value(line);
    return {};
}

// Whole seconds within what the option takes (lines 24, 25), or 0 or 1
// (lines 26, 27).
QString read_whole(const QString &line, int *value, bool (*allowed)(int), const QString &outside)
{
    double v = 0;
    if (!number_value(line, &v))
        return not_a_number;
    if (v != std::floor(v) || std::abs(v) >= 1e9 || !allowed(int(v)))
        return outside;
    *value = int(v);
    return {};
}

QString read_switch(const QString &line, bool *value)
{
    int n = 0;
    const QString problem = read_whole(line, &n, [](int v) { return v == 0 || v == 1; },
                                       QStringLiteral(" 0 でも 1 でもありません"));
    *value = n == 1;
    return problem;
}

QString read_degrees(const QString &line, std::optional<double> *value, bool (*allowed)(double))
{
    double degrees = 0;
    if (!number_value(line, &degrees))
        return not_a_number;
    if (!allowed(degrees))
        return QStringLiteral(" -90 度から 90 度の範囲外です");
    *value = degrees;
    return {};
}

// When a line past the eleventh is written: while what it holds is in use
// (lines before it left empty when unused).
bool hour_angle_used(const config_record &r)
{
    return r.stop_mode == stop_by::hour_angle || r.hour_angle_limit != 0 || r.park_instead != check_mark::off;
}

QString object_written(const config_record &r)
{
    return single_line(r.object_name).trimmed();
}

bool safety_command_used(const config_record &r)
{
    return !single_line(r.safety_command).trimmed().isEmpty();
}

bool sky_used(const config_record &r)
{
    const config_record defaults;
    return !single_line(r.weather_device).trimmed().isEmpty() || safety_command_used(r)
        || r.safety_every_s != defaults.safety_every_s || r.unsafe_delay_s != defaults.unsafe_delay_s
        || r.unsafe_on_warning || r.lost_monitor_warns;
}

// One line of the file: what the window calls its value (for error
// messages), how it is read and written, and when it is written. The
// first eleven lines are always written and must all be there; a later
// line is written while it is in use, or empty when a line after it is,
// and an empty or missing later line keeps the default.
struct file_line {
    const char *name;
    line_reader read;
    QString (*write)(const config_record &r);
    bool (*written)(const config_record &r) = nullptr;  // nullptr: always
};

const file_line file_lines[] = {
    // 1 to 11
    {"停止のしかた", read_choice<stop_by, &config_record::stop_mode>,
     [](const config_record &r) { return QString::number(qint16(r.stop_mode)); }},
    {"停止時刻", read_text<&config_record::stop_time>, [](const config_record &r) { return text_line(r.stop_time); }},
    {"経過時間", read_number<&config_record::elapsed_hours>,
     [](const config_record &r) { return plain_number(r.elapsed_hours); }},
    {"経過分", read_number<&config_record::elapsed_minutes>,
     [](const config_record &r) { return plain_number(r.elapsed_minutes); }},
    {"東経",
     [](const QString &line, config_record &r) {
         const QString problem = read_number<&config_record::longitude_east>(line, r);
         r.longitude_east = site_degrees(r.longitude_east);  // as it is written
         return problem;
     },
     [](const config_record &r) { return plain_number(site_degrees(r.longitude_east)); }},
    {"赤経の時", read_number<&config_record::ra_hours>, [](const config_record &r) { return plain_number(r.ra_hours); }},
    {"赤経の分", read_number<&config_record::ra_minutes>,
     [](const config_record &r) { return plain_number(r.ra_minutes); }},
    {"ポートの選択", read_choice<port_option, &config_record::port_choice>,
     [](const config_record &r) { return QString::number(qint16(r.port_choice)); }},
    {"その他のポート番号", read_number<&config_record::other_port>,
     [](const config_record &r) { return plain_number(r.other_port); }},
    {"コマンドを実行するか", read_choice<check_mark, &config_record::run_command>,
     [](const config_record &r) { return QString::number(qint16(r.run_command)); }},
    {"コマンド", read_text<&config_record::command_line>,
     [](const config_record &r) { return text_line(r.command_line); }},
    // 12 and 13: the INDI server and device, while the mount is driven
    // through one; the server as the address reads it back.
    {"INDI サーバー",
     [](const QString &line, config_record &r) {
         const std::optional<indi_address> server = parse_indi_server(line);
         if (!server)
             return QStringLiteral(" INDI サーバーの指定 (ホスト名:ポート番号) ではありません");
         r.indi_server = server->text();
         return QString();
     },
     [](const config_record &r) { return r.indi_server; },
     [](const config_record &r) { return !r.indi_server.isEmpty(); }},
    {"INDI の装置名", read_text<&config_record::indi_device>,
     [](const config_record &r) { return text_line(r.indi_device); },
     [](const config_record &r) { return !r.indi_server.isEmpty(); }},
    // 14: the command after the stop.
    {"停止後のコマンド", read_text<&config_record::after_stop_command>,
     [](const config_record &r) { return text_line(r.after_stop_command); },
     [](const config_record &r) { return !single_line(r.after_stop_command).trimmed().isEmpty(); }},
    // 15 and 16: the telescope's hour-angle limit in minutes and the park,
    // both while either or the mode uses them.
    {"望遠鏡の時角の限界 (分)", read_number<&config_record::hour_angle_limit>,
     [](const config_record &r) { return plain_number(r.hour_angle_limit); }, hour_angle_used},
    {"停止の代わりにパーク", read_choice<check_mark, &config_record::park_instead>,
     [](const config_record &r) { return QString::number(qint16(r.park_instead)); }, hour_angle_used},
    // 17 and 18: the object chosen by name, and J2000 while right
    // ascensions are typed for it.
    {"天体名",
     [](const QString &line, config_record &r) {
         r.object_name = text_value(line).trimmed();
         return QString();
     },
     [](const config_record &r) { return text_line(object_written(r)); },
     [](const config_record &r) { return !object_written(r).isEmpty(); }},
    {"赤経の元期",
     [](const QString &line, config_record &r) {
         if (trimmed_blanks(line).compare(ra_epoch_j2000_text, Qt::CaseInsensitive) != 0)
             return QStringLiteral(" J2000 ではありません");
         r.ra_j2000 = true;
         return QString();
     },
     [](const config_record &) { return ra_epoch_j2000_text; }, [](const config_record &r) { return r.ra_j2000; }},
    // 19: the serial port chosen by name, its stable path.
    {"シリアルポートの名前", read_text<&config_record::serial_device>,
     [](const config_record &r) { return text_line(r.serial_device); },
     [](const config_record &r) { return !single_line(r.serial_device).trimmed().isEmpty(); }},
    // 20 and 21: the observer's latitude, the Sun's altitude that ends the
    // night at dawn.
    {"観測地の北緯",
     [](const QString &line, config_record &r) {
         const QString problem = read_degrees(line, &r.latitude_north, [](double d) { return d >= -90 && d <= 90; });
         if (r.latitude_north)
             r.latitude_north = site_degrees(*r.latitude_north);
         return problem;
     },
     [](const config_record &r) { return plain_number(site_degrees(r.latitude_north.value_or(0))); },
     [](const config_record &r) { return r.latitude_north.has_value(); }},
    {"夜明けの太陽の高度",
     [](const QString &line, config_record &r) { return read_degrees(line, &r.dawn_altitude, dawn_altitude_allowed); },
     [](const config_record &r) { return plain_number(r.dawn_altitude.value_or(0)); },
     [](const config_record &r) { return r.dawn_altitude.has_value(); }},
    // 22 to 27: what watches the sky and its rules, all six while any
    // differs from the defaults.
    {"気象装置",
     [](const QString &line, config_record &r) {
         const QString device = text_value(line).trimmed();
         if (!weather_device_problem(device).isEmpty())
             return QStringLiteral(" DEVICE、DEVICE@HOST、DEVICE@HOST:PORT のどれでもありません");
         r.weather_device = device;
         return QString();
     },
     [](const config_record &r) { return text_line(single_line(r.weather_device).trimmed()); }, sky_used},
    {"安全確認コマンド", read_text<&config_record::safety_command>,
     [](const config_record &r) { return safety_command_used(r) ? text_line(r.safety_command) : QString(); }, sky_used},
    {"安全確認コマンドの間隔 (秒)",
     [](const QString &line, config_record &r) {
         return read_whole(line, &r.safety_every_s, safety_every_allowed, QStringLiteral("範囲外の秒数です"));
     },
     [](const config_record &r) { return QString::number(r.safety_every_s); }, sky_used},
    {"危険の猶予 (秒)",
     [](const QString &line, config_record &r) {
         return read_whole(line, &r.unsafe_delay_s, unsafe_delay_allowed, QStringLiteral("範囲外の秒数です"));
     },
     [](const config_record &r) { return QString::number(r.unsafe_delay_s); }, sky_used},
    {"警告を危険とみなす", [](const QString &line, config_record &r) { return read_switch(line, &r.unsafe_on_warning); },
     [](const config_record &r) { return QString::number(int(r.unsafe_on_warning)); }, sky_used},
    {"監視が失われても警告のみ", [](const QString &line, config_record &r) { return read_switch(line, &r.lost_monitor_warns); },
     [](const config_record &r) { return QString::number(int(r.lost_monitor_warns)); }, sky_used},
};

constexpr int line_count = 11;  // the lines every file has
constexpr int lines_known = int(std::size(file_lines));

// What each line of the file holds, as the window names it.
QString line_field(int line_no)
{
    return line_no >= 1 && line_no <= lines_known ? QString::fromUtf8(file_lines[line_no - 1].name) : QString();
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
    // The file ends at its eleventh line, or at the last later line in use.
    int count = line_count;
    for (int i = line_count; i < lines_known; ++i) {
        if (file_lines[i].written(r))
            count = i + 1;
    }
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        const file_line &line = file_lines[i];
        if (!line.written || line.written(r))
            bytes += line.write(r).toUtf8();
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
                           .arg(path, QString::number(lines.size() + 1), line_field(lines.size() + 1),
                                QString::number(lines.size()), bad_file_advice());
        return result;
    }

    config_record &r = result.record;
    auto refuse = [&](const QString &error) {
        result.error = error;
        result.record = config_record{};
        return result;
    };
    for (int i = 0; i < lines_known; ++i) {
        const file_line &line = file_lines[i];
        // A later line left empty or missing keeps the default.
        if (i < lines.size() && !(line.written && text_value(lines[i]).trimmed().isEmpty())) {
            if (const QString problem = line.read(lines[i], r); !problem.isEmpty())
                return refuse(QStringLiteral("設定ファイル %1 の %2 行目 (%3) が%4: 「%5」。%6")
                                  .arg(path, QString::number(i + 1), line_field(i + 1), problem, shown_line(lines[i]),
                                       bad_file_advice()));
        }
        // The device belongs to the INDI server: without a server the
        // mount is on the serial link, and a server without a device would
        // drive it through a link the user did not choose.
        if (i == 12 && r.indi_server.isEmpty())
            r.indi_device.clear();
        else if (i == 12 && r.indi_device.trimmed().isEmpty())
            return refuse(QStringLiteral("設定ファイル %1 の 13 行目に INDI の装置名がありません (12 行目は INDI サーバー %2)")
                              .arg(path, r.indi_server));
    }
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
