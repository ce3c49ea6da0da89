#include "settings/settings_file.h"

#include "settings/link_choice.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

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

QString cannot_save(const QDir &dir, const QString &reason)
{
    return QStringLiteral("設定ファイル %1 を保存できません: %2").arg(native_path(dir), reason);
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
// is quoted.
QString text_value(const QString &line)
{
    if (line.size() >= 2 && line.startsWith(QLatin1Char('"')) && line.endsWith(QLatin1Char('"')))
        return line.mid(1, line.size() - 2);
    return line;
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

// A numeric line: one decimal number between optional blanks and tabs.
bool number_value(const QString &line, double *value)
{
    static const QRegularExpression number(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    const QString t = trimmed_blanks(line);
    if (!number.match(t).hasMatch())
        return false;
    const double v = std::strtod(t.toLatin1().constData(), nullptr);
    if (!std::isfinite(v))
        return false;
    *value = v;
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

}  // namespace

QString plain_number(double value)
{
    if (value == 0)
        return QStringLiteral("0");  // also for -0
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

QByteArray settings_bytes(const config_record &r)
{
    auto text = [](const QString &t) {
        // A text that begins with a quote is quoted, or the reader would
        // take its first quoted part for the whole.
        return t.startsWith(QLatin1Char('"')) ? QLatin1Char('"') + t + QLatin1Char('"') : t;
    };
    QStringList lines = {
        QString::number(r.stop_mode),     text(r.stop_time),
        plain_number(r.elapsed_hours),    plain_number(r.elapsed_minutes),
        plain_number(r.longitude_east),   plain_number(r.ra_hours),
        plain_number(r.ra_minutes),       QString::number(r.port_choice),
        plain_number(r.other_port),       QString::number(r.run_command),
        text(r.command_line),
    };
    // The INDI link adds two lines; with the serial link the file keeps
    // its eleven.
    if (!r.indi_server.isEmpty())
        lines << r.indi_server << text(r.indi_device);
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
    const QStringList lines = split_lines(decode(bytes));
    if (lines.size() < line_count) {
        result.error = QStringLiteral("設定ファイル %1 は %2 行目がありません (%3 行で終わっています)")
                           .arg(path)
                           .arg(lines.size() + 1)
                           .arg(lines.size());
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
    number(6, &r.ra_hours);
    number(7, &r.ra_minutes);
    whole(8, &r.port_choice);
    number(9, &r.other_port);
    whole(10, &r.run_command);
    r.command_line = text_value(lines[10]);
    if (bad_line) {
        result.error = QStringLiteral("設定ファイル %1 の %2 行目が数値ではありません: 「%3」")
                           .arg(path)
                           .arg(bad_line)
                           .arg(shown_line(lines[bad_line - 1]));
        result.record = config_record{};
        return result;
    }
    indi_lines(lines, path, &result);
    return result;
}

QString write_settings(const QDir &dir, const config_record &record)
{
    QSaveFile file(dir.absoluteFilePath(settings_file_name));
    if (!file.open(QIODevice::WriteOnly))
        return cannot_save(dir, file.errorString());
    const QByteArray bytes = settings_bytes(record);
    // Flushed and synced here, before commit: commit() alone reports success
    // when its own flush fails on a full disk, and puts an empty file in
    // place of the old one.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                                    : QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return cannot_save(dir, reason);
    }
    if (!file.commit())
        return cannot_save(dir, file.errorString());
    return {};
}

}  // namespace pavlune
