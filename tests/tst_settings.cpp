// pavlune.ini: round trips, tolerant reading, bad files and safe saving.
#include "comma_locale.h"
#include "file_override.h"
#include "settings/link_choice.h"
#include "settings/longitude.h"
#include "settings/settings_file.h"

#include <QCommandLineParser>

#include <cmath>

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace pavlune;

// Lets config_record go into QTest's data table: roundTrip_data adds a column of this type, and
// roundTrip takes each row's record back out with QFETCH.
Q_DECLARE_METATYPE(pavlune::config_record)

namespace {

// Writes the bytes exactly as given, with no line-end or encoding conversion, so a test can plant
// malformed, LF-only or Shift_JIS files. A failed open records a test failure and returns from
// this helper only; the caller goes on.
void write_file(const QDir &dir, const QByteArray &bytes)
{
    QFile f(dir.absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as an empty array. A comparison against expected bytes then
// fails with a plain mismatch.
QByteArray file_bytes(const QDir &dir)
{
    QFile f(dir.absoluteFilePath(settings_file_name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The bytes of a record's first eleven lines.
qsizetype eleven_size(const config_record &r)
{
    const QByteArray bytes = settings_bytes(r);
    qsizetype at = 0;
    for (int i = 0; i < 11; ++i)
        at = bytes.indexOf('\n', at) + 1;
    return at;
}

// A well-formed file with one line replaced.
QByteArray with_line(int line_no, const QByteArray &line)
{
    QList<QByteArray> lines = settings_bytes(config_record{}).split('\n');
    lines[line_no - 1] = line + '\r';
    return lines.join('\n');
}

}  // namespace

// Each private slot is a QtTest case. A slot named X_data fills the table that slot X then runs
// once per row.
class tst_settings : public QObject {
    Q_OBJECT

private slots:
    void defaultsAreTheWindowsInitialValues();
    void everyLineHoldsItsOwnField();
    void roundTrip_data();
    void roundTrip();
    void numbersAreWrittenPlain_data();
    void numbersAreWrittenPlain();
    void tolerantReading_data();
    void tolerantReading();
    void afterStopCommandIsKeptOnlyWhenSet_data();
    void afterStopCommandIsKeptOnlyWhenSet();
    void longitudeAsTyped_data();
    void longitudeAsTyped();
    void portChosenByNameIsLineNineteen();
    void latitudeAsTyped_data();
    void latitudeAsTyped();
    void siteLines_data();
    void siteLines();
    void skyLines_data();
    void skyLines();
    // QtTest pairs a _data slot with its test by name, not by order. This data slot still feeds
    // longitudeShownAsRead, declared three slots below.
    void longitudeShownAsRead_data();
    void siteDegreesAreWrittenShort_data();
    void siteDegreesAreWrittenShort();
    void longitudeShownAsRead();
    void numbersIgnoreTheLocale();
    void lineBreaksInTextsBecomeBlanks();
    void shiftJisFileLoads();
    void missingFileGivesDefaults();
    void badFile_data();
    void badFile();
    void failedSaveKeepsOldFile();
    void saveIntoAReadOnlyFolder_data();
    void saveIntoAReadOnlyFolder();
    void hourAngleLines_data();
    void hourAngleLines();
    void indiLines_data();
    void indiLines();
    void objectLines_data();
    void objectLines();
    void indiServerText_data();
    void indiServerText();
    void linkOptions_data();
    void linkOptions();
};

// The default record maps onto the eleven lines in order: stop mode 3, stop time 00:00, elapsed 1
// h 30 min, longitude 140, right ascension 0 h 0 min, port choice 1, other port 3, command box 0
// and an empty command. The empty eleventh line still ends in CRLF.
void tst_settings::defaultsAreTheWindowsInitialValues()
{
    // Eleven lines; no command until the user types one.
    QCOMPARE(settings_bytes(config_record{}),
             QByteArray("3\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\n\r\n"));
}

// A file with a different value on every line, read field by field and
// written back byte for byte: no two lines can change places unseen.
void tst_settings::everyLineHoldsItsOwnField()
{
    // Every line differs from its default, so a reader that took a value from the wrong line fails
    // here. Mode 2 must come back as stop_by::transit, port choice 4 as port_option::other_number,
    // and box 1 as check_mark::on.
    const QByteArray file("2\r\n21:45\r\n3\r\n15\r\n139.5\r\n5\r\n35\r\n4\r\n12\r\n1\r\necho hi\r\n");
    // The second argument is only the name the reader puts into its error texts. No file is
    // touched.
    const settings_read r = parse_settings(file, QStringLiteral("pavlune.ini"));
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.stop_mode, stop_by::transit);
    QCOMPARE(r.record.stop_time, QStringLiteral("21:45"));
    QCOMPARE(r.record.elapsed_hours, 3.0);
    QCOMPARE(r.record.elapsed_minutes, 15.0);
    QCOMPARE(r.record.longitude_east, 139.5);
    QCOMPARE(r.record.ra_hours, 5.0);
    QCOMPARE(r.record.ra_minutes, 35.0);
    QCOMPARE(r.record.port_choice, port_option::other_number);
    QCOMPARE(r.record.other_port, 12.0);
    QCOMPARE(r.record.run_command, check_mark::on);
    QCOMPARE(r.record.command_line, QStringLiteral("echo hi"));

    // The same values are set by hand and written again. The writer must give back the exact
    // input, so whole numbers such as 3.0 must come out as "3", not "3.0".
    config_record c;
    c.stop_mode = stop_by::transit;
    c.stop_time = QStringLiteral("21:45");
    c.elapsed_hours = 3;
    c.elapsed_minutes = 15;
    c.longitude_east = 139.5;
    c.ra_hours = 5;
    c.ra_minutes = 35;
    c.port_choice = port_option::other_number;
    c.other_port = 12;
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("echo hi");
    QCOMPARE(settings_bytes(c), file);
}

void tst_settings::roundTrip_data()
{
    QTest::addColumn<config_record>("record");
    config_record r;
    r.stop_mode = stop_by::clock_time;
    r.stop_time = QStringLiteral("23:05");
    r.elapsed_hours = 2;
    r.elapsed_minutes = 15.5;
    r.longitude_east = 139.7414;
    r.ra_hours = 5;
    r.ra_minutes = 35;
    r.port_choice = port_option::other_number;
    r.other_port = 12;
    r.run_command = check_mark::on;
    // A doubled blank, a comma, quotes, a trailing blank and Japanese text must all come back
    // unchanged. Texts are neither trimmed nor split at commas.
    r.command_line = QStringLiteral("/usr/bin/notify-send  \"追尾を止めます\" -t 5000, now ");
    QTest::newRow("every field, command with blanks, comma, quotes, Japanese") << r;

    config_record empty_command;
    empty_command.command_line.clear();
    QTest::newRow("empty command line") << empty_command;

    config_record quoted;
    quoted.command_line = QStringLiteral("\"/opt/my scripts/park.sh\" --now");
    // Reading drops one pair of enclosing quotes (see tolerantReading), so a stop time that is
    // itself quoted, "\"21:30\"", comes back equal only if the writer marks it so that reading
    // restores the quotes.
    quoted.stop_time = QStringLiteral("\"21:30\"");
    QTest::newRow("texts that begin with a quote") << quoted;

    config_record odd;
    // These enum values are cast from numbers the window has no choice for. The round trip
    // requires the reader to keep them as read rather than clamp or refuse them.
    odd.stop_mode = stop_by(7);
    odd.port_choice = port_option(3);
    odd.run_command = check_mark(2);  // a box the window shows unticked
    // A leading blank and a comma in a text are kept verbatim.
    odd.stop_time = QStringLiteral(" 9:30,x");
    // A small negative longitude must be written without an exponent and read back to the same
    // double.
    odd.longitude_east = -0.0012;
    QTest::newRow("values the window cannot select are kept") << odd;
}

void tst_settings::roundTrip()
{
    QFETCH(config_record, record);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    QCOMPARE(write_settings(dir, record), QString());
    const QByteArray bytes = file_bytes(dir);
    // None of these records uses the INDI link or the later lines, so each file must have exactly
    // eleven CRLF line ends.
    QCOMPARE(bytes.count("\r\n"), 11);
    // A bare LF next to another LF would show an extra empty line inside the file, which this
    // rules out.
    QVERIFY(!bytes.contains("\n\n"));
    const settings_read back = read_settings(dir);
    QVERIFY2(back.ok(), qPrintable(back.error));
    // The whole record is compared with config_record's own equality, so every field must survive
    // the write and the read.
    QCOMPARE(back.record, record);
}

void tst_settings::numbersAreWrittenPlain_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 140.0 << "140";
    QTest::newRow("half") << 1.5 << "1.5";
    QTest::newRow("negative") << -75.25 << "-75.25";
    // Minus zero is written as "0", with no sign.
    QTest::newRow("minus zero") << -0.0 << "0";
    // 1e20 is written out as its 21 digits, since the reader of this file gets no exponent.
    QTest::newRow("large, no exponent") << 1e20 << "100000000000000000000";
    QTest::newRow("small, no exponent") << 0.0001 << "0.0001";
    // The shortest text that reads back to the same double is written: 0.1 + 0.2 is not 0.3 in
    // binary and needs all 17 significant digits.
    QTest::newRow("shortest form") << 0.1 + 0.2 << "0.30000000000000004";
}

void tst_settings::numbersAreWrittenPlain()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(plain_number(value), text);
}

void tst_settings::tolerantReading_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QString>("command");
    // Blanks and tabs around numbers are trimmed before conversion. The row has " 3 ", "\t1" and "
    // 30\t", and all still read as numbers.
    QTest::newRow("blanks and tabs around numbers")
        << QByteArray(" 3 \r\n00:00\r\n\t1\r\n 30\t\r\n 140 \r\n0\r\n0\r\n1\r\n3\r\n0\r\nText1\r\n") << 140.0
        << "Text1";
    // Bare LF line ends are accepted as well as CRLF.
    QTest::newRow("LF line ends") << QByteArray("3\n00:00\n1\n30\n135.5\n0\n0\n1\n3\n0\nls -l\n") << 135.5
                                  << "ls -l";
    QTest::newRow("no end after the last line") << QByteArray("3\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\nx")
                                                << 140.0 << "x";
    QTest::newRow("quoted text as older files have it")
        << QByteArray("3\r\n\"00:00\"\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\n\"Text1\"\r\n") << 140.0 << "Text1";
    // With no closing quote at the end of the text, the opening quote stays. A quoted program path
    // followed by arguments therefore keeps both quotes.
    QTest::newRow("a quote only at the start is part of the text")
        << with_line(11, "\"C:\\Program Files\\cam.exe\" /shot") << 140.0 << "\"C:\\Program Files\\cam.exe\" /shot";
    QTest::newRow("a carriage return inside a text reads as a blank") << with_line(11, "ls\rpwd") << 140.0 << "ls pwd";
}

void tst_settings::tolerantReading()
{
    QFETCH(QByteArray, bytes);
    QFETCH(double, longitude);
    QFETCH(QString, command);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    write_file(dir, bytes);
    const settings_read r = read_settings(dir);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.longitude_east, longitude);
    QCOMPARE(r.record.command_line, command);
    QCOMPARE(r.record.stop_time, QStringLiteral("00:00"));
}

void tst_settings::numbersIgnoreTheLocale()
{
    // As under LC_ALL=de_DE.UTF-8, where the C library's point is a comma.
    test_support::decimal_comma_numbers comma;
    // Without a decimal-comma locale this case would prove nothing, so it is skipped, not passed.
    if (!comma.active())
        QSKIP("no decimal-comma locale here, and none could be made (localedef, locales)");
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    // A conversion bound to the C library's locale would stop at the point and leave ".5" as
    // trailing junk, which badFile shows is refused. The reader must give 135.5 here.
    write_file(dir, with_line(5, "135.5"));
    const settings_read typed = read_settings(dir);
    QVERIFY2(typed.ok(), qPrintable(typed.error));
    QCOMPARE(typed.record.longitude_east, 135.5);

    config_record r;
    r.longitude_east = 139.7414;
    r.elapsed_minutes = 15.5;
    QCOMPARE(write_settings(dir, r), QString());
    QVERIFY2(file_bytes(dir).contains("\r\n15.5\r\n139.7414\r\n"), file_bytes(dir).constData());
    const settings_read back = read_settings(dir);
    QVERIFY2(back.ok(), qPrintable(back.error));
    QCOMPARE(back.record, r);
}

void tst_settings::lineBreaksInTextsBecomeBlanks()
{
    config_record r;
    // A line break in a text must never reach the file as a line break, or every later line would
    // move down by one.
    r.stop_time = QStringLiteral("21:30\r\n");
    r.command_line = QStringLiteral("sh -c \"date\nuptime\"\r\nls\rpwd");
    r.longitude_east = 139.5;
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    QCOMPARE(write_settings(dir, r), QString());
    const QByteArray bytes = file_bytes(dir);
    // Eleven LFs and eleven CRs: one pair per line end, none left inside a text.
    QCOMPARE(bytes.count('\n'), 11);
    QCOMPARE(bytes.count('\r'), 11);
    const settings_read back = read_settings(dir);
    QVERIFY2(back.ok(), qPrintable(back.error));
    // The CRLF pair at the end of the stop time became a single blank, and that trailing blank is
    // kept.
    QCOMPARE(back.record.stop_time, QStringLiteral("21:30 "));
    // LF, CRLF and lone CR each became one blank: "date\nuptime" reads as "date uptime", "\r\nls"
    // as " ls", and "ls\rpwd" as "ls pwd".
    QCOMPARE(back.record.command_line, QStringLiteral("sh -c \"date uptime\" ls pwd"));
    QCOMPARE(back.record.longitude_east, 139.5);
}

void tst_settings::shiftJisFileLoads()
{
    // QStringEncoder knows Shift_JIS only when Qt's text conversion supports it. The test fails
    // with a message, rather than passing, when it does not.
    QStringEncoder sjis("Shift_JIS");
    QVERIFY2(sjis.isValid(), "Shift_JIS codec missing");
    const QString command = QStringLiteral("C:\\観測\\撮影終了.bat");
    const QByteArray line = sjis(command);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    write_file(dir, with_line(11, line));
    const settings_read r = read_settings(dir);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.command_line, command);
}

void tst_settings::missingFileGivesDefaults()
{
    QTemporaryDir tmp;
    const settings_read r = read_settings(QDir(tmp.path()));
    // A missing file is no error: the result is ok and holds the defaults.
    QVERIFY(r.ok());
    QCOMPARE(r.record, config_record{});
    // Reading must not create the file, so the window can start without writing anything.
    QVERIFY2(!QFile::exists(QDir(tmp.path()).absoluteFilePath(settings_file_name)), "reading must not create the file");
}

void tst_settings::badFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("ends before line 11") << QByteArray("3\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\n")
                                         << "11 行目 (コマンド) がありません";
    QTest::newRow("ends before line 4") << QByteArray("3\r\n00:00\r\n1\r\n") << "4 行目 (経過分) がありません";
    QTest::newRow("empty file") << QByteArray() << "設定ファイルが空です";
    // A file holding only line ends counts as empty, the same as a file with no bytes at all.
    QTest::newRow("only line ends") << QByteArray("\r\n\r\n") << "設定ファイルが空です";
    QTest::newRow("word in the longitude") << with_line(5, "east") << "5 行目 (東経) が数値ではありません: 「east」";
    // The user's text "%1 east" must appear whole, followed by the start of the next sentence. If
    // the message were built with chained QString::arg calls, a later argument could replace the
    // user's "%1".
    QTest::newRow("a line that holds %1") << with_line(5, "%1 east") << "5 行目 (東経) が数値ではありません: 「%1 east」。値を直すか";
    // An empty numeric line is refused, not read as zero. The message shows the empty text between
    // its brackets.
    QTest::newRow("empty numeric line") << with_line(9, "") << "9 行目 (その他のポート番号) が数値ではありません: 「」";
    QTest::newRow("number with trailing junk") << with_line(3, "1x") << "3 行目 (経過時間) が数値ではありません: 「1x」";
    // 40000 is a valid number as text, yet it is refused for the mode with the same "not a number"
    // kind of message.
    QTest::newRow("mode beyond a small integer") << with_line(1, "40000") << "1 行目 (停止のしかた) が数値ではありません";
    // A comma is refused on a number line.
    QTest::newRow("comma-separated line") << with_line(8, "1,2") << "8 行目 (ポートの選択) が数値ではありません: 「1,2」";
}

void tst_settings::badFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    write_file(dir, bytes);
    const settings_read r = read_settings(dir);
    QVERIFY(!r.ok());
    QVERIFY2(r.error.contains(message), qPrintable(r.error));
    // Each refusal names the file's full path, so the user knows which file to edit.
    QVERIFY2(r.error.contains(dir.absoluteFilePath(settings_file_name)), qPrintable(r.error));
    // What to do next: removing or renaming the file starts with the defaults.
    QVERIFY2(r.error.contains(QStringLiteral("ファイルを消すか名前を変えると、既定値で始まります")), qPrintable(r.error));
    // A refused file is left byte for byte as it was.
    QCOMPARE(file_bytes(dir), bytes);
}

void tst_settings::failedSaveKeepsOldFile()
{
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    // A folder where the file goes: reading and saving both fail, and say so.
    QVERIFY(dir.mkdir(settings_file_name));
    const settings_read r = read_settings(dir);
    QVERIFY(!r.ok());
    QVERIFY2(r.error.contains(dir.absoluteFilePath(settings_file_name)), qPrintable(r.error));
    const QString reason = write_settings(dir, config_record{});
    QVERIFY2(reason.contains(dir.absoluteFilePath(settings_file_name)), qPrintable(reason));
    // The failed save left the folder in place. Nothing was removed or renamed over it.
    QVERIFY(QFileInfo(dir.absoluteFilePath(settings_file_name)).isDir());
}

void tst_settings::saveIntoAReadOnlyFolder_data()
{
    QTest::addColumn<bool>("folder_writable");
    QTest::addColumn<bool>("file_writable");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("same_file");  // written in place, not replaced
    // The new file replaces the old one whole, which the changed inode below shows.
    QTest::newRow("writable folder: the file is replaced whole") << true << true << true << false;
    // Without write permission on the folder no new entry can be made, so the existing file is
    // overwritten in place and keeps its inode.
    QTest::newRow("read-only folder, writable file: written in place") << false << true << true << true;
    // With neither folder nor file writable the save fails, names the path, and leaves the old
    // bytes.
    QTest::newRow("read-only folder and file: the old file stays") << false << false << false << true;
}

void tst_settings::saveIntoAReadOnlyFolder()
{
    QFETCH(bool, folder_writable);
    QFETCH(bool, file_writable);
    QFETCH(bool, saved);
    QFETCH(bool, same_file);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QString path = dir.absoluteFilePath(settings_file_name);
    config_record old;
    old.command_line = QStringLiteral("old");
    QCOMPARE(write_settings(dir, old), QString());
    const QByteArray before = file_bytes(dir);
    // The inode of the file first written is kept to tell a replacement apart from a write in
    // place.
    struct stat old_stat {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &old_stat), 0);

    QVERIFY(::chmod(QFile::encodeName(path).constData(), file_writable ? 0644 : 0444) == 0);
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), folder_writable ? 0755 : 0555) == 0);
    // The folder is made writable again on every exit from this function, so QTemporaryDir can
    // remove its contents afterwards.
    auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(tmp.path()).constData(), 0755); });
    config_record changed;
    changed.command_line = QStringLiteral("new");
    QString reason;
    {
        // As a user, for whom the modes count.
        test_support::without_file_override as_user;
        reason = write_settings(dir, changed);
    }
    if (saved) {
        QVERIFY2(reason.isEmpty(), qPrintable(reason));
        QCOMPARE(file_bytes(dir), settings_bytes(changed));
    } else {
        QVERIFY2(reason.contains(path), qPrintable(reason));
        QCOMPARE(file_bytes(dir), before);
    }
    struct stat new_stat {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &new_stat), 0);
    // Equal inodes mean the same file was written in place. A different inode means it was
    // replaced.
    QCOMPARE(new_stat.st_ino == old_stat.st_ino, same_file);
    // Exactly one file is left in the folder, hidden ones included, so no temporary file stays
    // behind in any row.
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Lines 12 and 13: present only while the INDI link is chosen, and read
// back as they were written; a file with them still holds the eleven values.
void tst_settings::indiLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("server");  // read back; "error: ..." for a bad file
    QTest::addColumn<QString>("device");
    // The default eleven-line file, with the INDI lines appended by the rows below.
    const QByteArray eleven = settings_bytes(config_record{});
    QTest::newRow("eleven lines: the serial link") << eleven << "" << "";
    QTest::newRow("thirteen lines") << eleven + "pier.local:7625\r\nEQ6 Mount\r\n" << "pier.local:7625" << "EQ6 Mount";
    // A server given without a port takes 7624.
    QTest::newRow("port left out") << eleven + "pier.local\r\nEQ6\r\n" << "pier.local:7624" << "EQ6";
    QTest::newRow("empty line 12: the serial link") << eleven + "\r\nEQ6\r\n" << "" << "";
    // A server without a device is refused, not read as a half-set link.
    QTest::newRow("server without a device") << eleven + "pier.local:7624\r\n"
                                             << "error: 13 行目に INDI の装置名がありません" << "";
    QTest::newRow("no server on line 12") << eleven + "pier local:99999\r\nEQ6\r\n"
                                          << "error: 12 行目 (INDI サーバー) が INDI サーバーの指定" << "";
}

void tst_settings::indiLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, server);
    QFETCH(QString, device);
    // The path is only used in error texts. Using a fixed one lets the refusal rows check that it
    // is named.
    const settings_read r = parse_settings(bytes, QStringLiteral("/x/pavlune.ini"));
    if (server.startsWith(QLatin1String("error: "))) {
        QVERIFY(!r.ok());
        // mid(7) drops the 7-character "error: " mark from the expected text.
        QVERIFY2(r.error.contains(server.mid(7)) && r.error.contains(QStringLiteral("/x/pavlune.ini")),
                 qPrintable(r.error));
        return;
    }
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.indi_server, server);
    QCOMPARE(r.record.indi_device, device);
    // With the two INDI fields cleared, every row's record must equal the defaults. The extra
    // lines change nothing else.
    config_record eleven = r.record;
    eleven.indi_server.clear();
    eleven.indi_device.clear();
    QCOMPARE(eleven, config_record{});

    // Saved again: thirteen lines with the INDI link, eleven without, and
    // the eleven alone still read as the same values.
    const QByteArray saved = settings_bytes(r.record);
    QCOMPARE(saved.count("\r\n"), server.isEmpty() ? 11 : 13);
    QCOMPARE(parse_settings(saved, QStringLiteral("/x/pavlune.ini")).record, r.record);
    // Splitting on '\n' and keeping 11 elements, each still ending in '\r', then adding back the
    // final '\n', gives exactly the first eleven lines. A thirteen-line save cut this way must
    // read as the record without INDI.
    const QByteArray first_eleven = saved.split('\n').mid(0, 11).join('\n') + '\n';
    QCOMPARE(parse_settings(first_eleven, QStringLiteral("/x/pavlune.ini")).record, eleven);
}

// Lines 15 and 16, the telescope's hour-angle limit and the park: written
// only while in use, after line 14 (empty without an after-stop command);
// files that never used them keep their eleven or thirteen lines.
void tst_settings::hourAngleLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("limit");  // read back
    QTest::addColumn<int>("park");
    QTest::addColumn<int>("saved_lines");  // lines when saved again; 0: the file is refused
    config_record mode4;
    mode4.stop_mode = stop_by::hour_angle;
    const QByteArray eleven = settings_bytes(config_record{});
    const QByteArray eleven_mode4 = settings_bytes(mode4).left(eleven.size());
    const QByteArray indi = "pier.local:7624\r\nTelescope Simulator\r\n";
    QTest::newRow("eleven lines stay eleven") << eleven << 0.0 << 0 << 11;
    QTest::newRow("thirteen lines stay thirteen") << eleven + indi << 0.0 << 0 << 13;
    QTest::newRow("mode 4 through INDI") << eleven_mode4 + indi + "\r\n30\r\n0\r\n" << 30.0 << 0 << 16;
    QTest::newRow("serial link: lines 12 to 14 empty") << eleven_mode4 + "\r\n\r\n\r\n-15\r\n1\r\n" << -15.0 << 1 << 16;
    QTest::newRow("with the after-stop command on line 14")
        << eleven_mode4 + indi + "notify-send stopped\r\n45.5\r\n1\r\n" << 45.5 << 1 << 16;
    // A park flag of 1 is kept outside the hour-angle mode, and a blank limit reads as 0. Saving
    // writes all sixteen lines.
    QTest::newRow("park in another mode, blank limit") << eleven + indi + "\r\n\r\n1\r\n" << 0.0 << 1 << 16;
    QTest::newRow("a limit alone, line 16 missing") << eleven + indi + "\r\n45\r\n" << 45.0 << 0 << 16;
    QTest::newRow("limit not a number") << eleven_mode4 + indi + "\r\n30分\r\n0\r\n" << 0.0 << 0 << 0;
    QTest::newRow("park flag not a number") << eleven_mode4 + indi + "\r\n30\r\nyes\r\n" << 0.0 << 0 << 0;
}

void tst_settings::hourAngleLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(double, limit);
    QFETCH(int, park);
    QFETCH(int, saved_lines);
    const settings_read r = parse_settings(bytes, QStringLiteral("/x/pavlune.ini"));
    if (saved_lines == 0) {
        QVERIFY(!r.ok());
        QVERIFY2(r.error.contains(QStringLiteral("行目 (")) && r.error.contains(QStringLiteral("/x/pavlune.ini")),
                 qPrintable(r.error));
        QVERIFY2(r.error.contains(QStringLiteral("15 行目")) || r.error.contains(QStringLiteral("16 行目")), qPrintable(r.error));
        return;
    }
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.hour_angle_limit, limit);
    // The park field is cast to a number to compare it with the table's int column.
    QCOMPARE(qint16(r.record.park_instead), park);
    const QByteArray saved = settings_bytes(r.record);
    QCOMPARE(saved.count("\r\n"), saved_lines);
    QCOMPARE(parse_settings(saved, QStringLiteral("/x/pavlune.ini")).record, r.record);
    // A file written as the program writes it comes back byte for byte.
    if (bytes.count("\r\n") == saved_lines && !bytes.contains("\r\n\r\n1\r\n"))
        QCOMPARE(saved, bytes);
}

// Lines 17, 18 and 19, the object chosen by name, the J2000 choice and the
// serial port chosen by name: each written only while in use, after empty
// lines for what is not; lines 6 and 7 keep the right ascension of date.
void tst_settings::objectLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("object");  // read back
    QTest::addColumn<int>("epoch");  // 1 for J2000
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("saved_lines");  // lines when saved again; 0: the file is refused
    const QByteArray eleven = settings_bytes(config_record{});
    const QByteArray indi = "pier.local:7624\r\nTelescope Simulator\r\n";
    const QString port = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    const QByteArray port_line = port.toUtf8() + "\r\n";
    QTest::newRow("eleven lines stay eleven") << eleven << "" << 0 << "" << 11;
    QTest::newRow("an object: lines 12 to 16 empty") << eleven + "\r\n\r\n\r\n\r\n\r\nM42\r\n" << "M42" << 0 << "" << 17;
    QTest::newRow("a Japanese name") << eleven + "\r\n\r\n\r\n\r\n\r\nベテルギウス\r\n" << "ベテルギウス" << 0 << "" << 17;
    QTest::newRow("J2000 without an object") << eleven + indi + "\r\n\r\n\r\n\r\nJ2000\r\n" << "" << 1 << "" << 18;
    QTest::newRow("both, after the park") << eleven + indi + "\r\n30\r\n1\r\nNGC 869\r\nJ2000\r\n" << "NGC 869" << 1 << "" << 18;
    // The epoch word is matched without regard to case.
    QTest::newRow("j2000 in lower case") << eleven + "\r\n\r\n\r\n\r\n\r\n\r\nj2000\r\n" << "" << 1 << "" << 18;
    QTest::newRow("an empty line 18 is of date") << eleven + "\r\n\r\n\r\n\r\n\r\nM31\r\n \r\n" << "M31" << 0 << "" << 17;
    // Any epoch word other than J2000 refuses the file.
    QTest::newRow("another epoch is refused") << eleven + "\r\n\r\n\r\n\r\n\r\nM31\r\nB1950\r\n" << "" << 0 << "" << 0;
    QTest::newRow("a port alone: lines 12 to 18 empty")
        << eleven + "\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + port_line << "" << 0 << port << 19;
    QTest::newRow("a port with an object of date: line 18 empty")
        << eleven + "\r\n\r\n\r\n\r\n\r\nM42\r\n\r\n" + port_line << "M42" << 0 << port << 19;
    QTest::newRow("all three, after the command")
        << eleven + "\r\n\r\n./shutter.sh\r\n\r\n\r\nベガ\r\nJ2000\r\n" + port_line << "ベガ" << 1 << port << 19;
    QTest::newRow("an empty line 19 is no port") << eleven + "\r\n\r\n\r\n\r\n\r\nM42\r\n\r\n \r\n" << "M42" << 0 << "" << 17;
}

void tst_settings::objectLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, object);
    QFETCH(int, epoch);
    QFETCH(QString, port);
    QFETCH(int, saved_lines);
    const settings_read r = parse_settings(bytes, QStringLiteral("/x/pavlune.ini"));
    if (saved_lines == 0) {
        QVERIFY(!r.ok());
        QVERIFY2(r.error.contains(QStringLiteral("18 行目")) && r.error.contains(QStringLiteral("B1950")), qPrintable(r.error));
        return;
    }
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.object_name, object);
    QCOMPARE(r.record.ra_j2000, epoch == 1);
    QCOMPARE(r.record.serial_device, port);
    const QByteArray saved = settings_bytes(r.record);
    QCOMPARE(saved.count("\r\n"), saved_lines);
    QCOMPARE(parse_settings(saved, QStringLiteral("/x/pavlune.ini")).record, r.record);
    // The first eleven lines are those of the record without these: a
    // program that reads eleven lines reads the same right ascension.
    const qsizetype eleven = settings_bytes(config_record{}).size();
    config_record without = r.record;
    without.object_name.clear();
    without.ra_j2000 = false;
    without.serial_device.clear();
    // Clearing the three fields and comparing equal-length prefixes shows that the object, the
    // epoch and the port change nothing in the first eleven lines.
    QCOMPARE(saved.left(eleven), settings_bytes(without).left(eleven));
}

void tst_settings::indiServerText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("server");  // empty: not a server
    QTest::newRow("host and port") << "pier.local:7625" << "pier.local:7625";
    // A host alone takes port 7624.
    QTest::newRow("host alone takes 7624") << "localhost" << "localhost:7624";
    QTest::newRow("blanks around") << "  192.168.1.20:7624 " << "192.168.1.20:7624";
    QTest::newRow("IPv6 in brackets with port") << "[::1]:7625" << "[::1]:7625";
    // A bare IPv6 address is put in brackets, and port 7624 is added after them.
    QTest::newRow("bare IPv6") << "fe80::1" << "[fe80::1]:7624";
    // Port 0 is refused, and so is 65536, one above the largest port.
    QTest::newRow("port 0") << "pier:0" << "";
    QTest::newRow("port too large") << "pier:65536" << "";
    QTest::newRow("port not a number") << "pier:x" << "";
    // A sign before the port is refused even though "+7624" would convert as a number.
    QTest::newRow("signed port") << "pier:+7624" << "";
    QTest::newRow("empty port") << "pier:" << "";
    QTest::newRow("no host") << ":7624" << "";
    // A blank inside the host is refused, not trimmed away.
    QTest::newRow("blank inside the host") << "pier local" << "";
    QTest::newRow("empty") << "" << "";
}

void tst_settings::indiServerText()
{
    QFETCH(QString, text);
    QFETCH(QString, server);
    const std::optional<indi_address> a = parse_indi_server(text);
    // text() is the address in its full form, host and port. An empty expected text means no
    // address was parsed.
    QCOMPARE(a ? a->text() : QString(), server);
    if (a)
        QCOMPARE(parse_indi_server(a->text())->text(), server);
}

void tst_settings::linkOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("link");
    QTest::addColumn<QString>("server");   // or the start of the error
    QTest::addColumn<QString>("device");
    // With no link option, the link stays as the file set it.
    QTest::newRow("no options: the file decides") << QStringList{} << int(link_option::from_file) << "" << "";
    QTest::newRow("serial") << QStringList{"--serial"} << int(link_option::serial) << "" << "";
    QTest::newRow("INDI, default port") << QStringList{"--indi", "pier.local", "--indi-device", "EQ6 Mount"}
                                        << int(link_option::indi) << "pier.local:7624" << "EQ6 Mount";
    QTest::newRow("INDI with port") << QStringList{"--indi=localhost:7625", "--indi-device=Telescope Simulator"}
                                    << int(link_option::indi) << "localhost:7625" << "Telescope Simulator";
    // An INDI server without a device is refused, and the error names --indi-device.
    QTest::newRow("INDI without device") << QStringList{"--indi", "pier"} << -1 << "--indi-device" << "";
    QTest::newRow("device without INDI") << QStringList{"--indi-device", "EQ6"} << -1 << "--indi HOST" << "";
    // Asking for both links at once is refused.
    QTest::newRow("both links") << QStringList{"--serial", "--indi", "pier", "--indi-device", "EQ6"} << -1
                                << "--serial と --indi" << "";
    // 76240 is above the largest port, and the error quotes the whole server text as typed.
    QTest::newRow("bad port") << QStringList{"--indi", "pier:76240", "--indi-device", "EQ6"} << -1
                              << "「pier:76240」" << "";
    // libindi's client reaches IPv4 servers only: said at once, by name.
    QTest::newRow("IPv6 server") << QStringList{"--indi", "[fe80::2]:7624", "--indi-device", "EQ6"} << -1
                                 << "IPv6 アドレス (fe80::2) には対応していません" << "";
}

void tst_settings::linkOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, link);
    QFETCH(QString, server);
    QFETCH(QString, device);
    QCommandLineParser parser;
    parser.addOptions(link_command_line_options());
    // QCommandLineParser takes the first argument as the program name, so one is put before the
    // options.
    QVERIFY(parser.parse(QStringList{QStringLiteral("pavlune")} + arguments));
    QString error;
    const link_option option = link_option_from(parser, &error);
    // A negative link marks a refusal row. Its server column then holds a part of the expected
    // error.
    if (link < 0) {
        QVERIFY2(error.contains(server), qPrintable(error));
        return;
    }
    QCOMPARE(error, QString());
    QCOMPARE(int(option.link), link);
    QCOMPARE(option.server, server);
    QCOMPARE(option.device, device);

    // Applied over a file that chose INDI: the options win, or the file.
    config_record c;
    c.indi_server = QStringLiteral("filehost:7624");
    c.indi_device = QStringLiteral("File Mount");
    apply_link_option(c, option);
    // A link option overwrites both INDI fields. With --serial they become empty, the serial link,
    // while from_file keeps the file's server and device.
    QCOMPARE(c.indi_server, link == link_option::from_file ? QStringLiteral("filehost:7624") : server);
    QCOMPARE(c.indi_device, link == link_option::from_file ? QStringLiteral("File Mount") : device);
}

void tst_settings::afterStopCommandIsKeptOnlyWhenSet_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("after_stop");
    QTest::addColumn<int>("lines");
    QTest::newRow("neither: eleven lines") << "" << "" << 11;
    QTest::newRow("INDI only: thirteen") << "localhost:7624" << "" << 13;
    QTest::newRow("after-stop only: fourteen, 12 and 13 empty") << "" << "curl -d \"stopped\" https://push.example/me" << 14;
    QTest::newRow("both") << "pier.local:7624" << "sh -c \"echo $PAVLUNE_RESULT >> night.txt\"" << 14;
    // A command of blanks only counts as none. The file stays at eleven lines and reads back with
    // an empty command.
    QTest::newRow("blanks only count as none") << "" << "   " << 11;
}

void tst_settings::afterStopCommandIsKeptOnlyWhenSet()
{
    QFETCH(QString, server);
    QFETCH(QString, after_stop);
    QFETCH(int, lines);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    config_record r;
    if (!server.isEmpty()) {
        r.indi_server = server;
        r.indi_device = QStringLiteral("Telescope Simulator");
    }
    r.after_stop_command = after_stop;
    QCOMPARE(write_settings(dir, r), QString());
    const QByteArray bytes = file_bytes(dir);
    QCOMPARE(bytes.count("\r\n"), lines);
    if (lines == 14 && server.isEmpty())
        QVERIFY(bytes.contains("\r\n\r\n\r\n" + after_stop.toUtf8() + "\r\n"));
    const settings_read back = read_settings(dir);
    QVERIFY2(back.ok(), qPrintable(back.error));
    if (after_stop.trimmed().isEmpty())
        r.after_stop_command.clear();
    QCOMPARE(back.record, r);
}

void tst_settings::longitudeAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("degrees");  // NaN: refused
    QTest::addColumn<QString>("refusal");  // a part of the refusal, empty when accepted
    // A NaN in the degrees column marks a row whose text must be refused.
    const double no = std::nan("");
    // 44 minutes is 44/60 of a degree, so tokyo is 139.7333…. tokyo_s adds 30 seconds, 30/3600,
    // giving 139.741666….
    const double tokyo = 139 + 44 / 60.0;
    const double tokyo_s = 139 + 44 / 60.0 + 30 / 3600.0;
    QTest::newRow("decimal degrees") << "139.74" << 139.74 << "";
    QTest::newRow("west is negative") << "-75.5" << -75.5 << "";
    // Full-width digits, point and minus read like their ASCII forms.
    QTest::newRow("full-width decimal") << "１３９．７４" << 139.74 << "";
    QTest::newRow("full-width minus") << "－７５．５" << -75.5 << "";
    QTest::newRow("度 and 分") << "139度44分" << tokyo << "";
    QTest::newRow("度 分 秒") << "139度44分30秒" << tokyo_s << "";
    QTest::newRow("full-width 度 分") << "１３９度４４分" << tokyo << "";
    QTest::newRow("degree, prime and double prime") << "139°44′30″" << tokyo_s << "";
    QTest::newRow("degree, apostrophe and quote") << "139°44'30\"" << tokyo_s << "";
    QTest::newRow("blanks between") << "139 44" << tokyo << "";
    QTest::newRow("blanks between, with seconds") << "139 44 30" << tokyo_s << "";
    // U+3000, the full-width blank, separates the parts like an ASCII blank.
    QTest::newRow("full-width blanks") << "139\u300044\u300030" << tokyo_s << "";
    QTest::newRow("colons") << "139:44:30" << tokyo_s << "";
    QTest::newRow("full-width colons") << "１３９：４４：３０" << tokyo_s << "";
    // Only the last part may have a fraction: 139°44.5′ is 139 + 44.5/60 = 139.741666…, the same
    // as 139°44′30″.
    QTest::newRow("fraction of the last part") << "139度44.5分" << 139 + 44.5 / 60 << "";
    // The minus applies to the whole angle: "-75 30" is -(75 + 30/60) = -75.5, not -75 + 0.5.
    QTest::newRow("west with minutes") << "-75 30" << -75.5 << "";
    QTest::newRow("東経 in front") << "東経139度44分" << tokyo << "";
    QTest::newRow("西経 in front") << "西経75度30分" << -75.5 << "";
    QTest::newRow("E after") << "135E" << 135.0 << "";
    QTest::newRow("W after") << "75.5W" << -75.5 << "";
    QTest::newRow("the edge, 180") << "180" << 180.0 << "";
    QTest::newRow("the edge, -180") << "-180" << -180.0 << "";
    // Without a separator the digits read as one number, 13944 degrees, so the refusal is for the
    // range, not the form.
    QTest::newRow("degrees and minutes run together") << "13944" << no << "-180 度から 180 度の範囲外";
    // One arc-second over, 180 + 1/3600 = 180.000277…, is refused. The edge of 180 itself is
    // accepted above.
    QTest::newRow("just over 180") << "180度0分1秒" << no << "-180 度から 180 度の範囲外";
    QTest::newRow("a word") << "tokyo" << no << "観測地の東経「tokyo」は経度として読めません";
    QTest::newRow("a number and a word") << "140abc" << no << "経度として読めません";
    QTest::newRow("empty") << "" << no << "観測地の東経が空です";
    QTest::newRow("full-width blank only") << "\u3000" << no << "観測地の東経が空です";
    // Minutes must stay below 60, so 60 is refused as a form, not carried over into a degree.
    QTest::newRow("60 minutes") << "139度60分" << no << "経度として読めません";
    // A fraction on the degrees part, before a minutes part, is refused.
    QTest::newRow("fraction before minutes") << "139.5度30分" << no << "経度として読めません";
    QTest::newRow("minutes without degrees") << "44分30秒" << no << "経度として読めません";
    QTest::newRow("units out of order") << "139分44度" << no << "経度として読めません";
    QTest::newRow("four parts") << "139 44 30 1" << no << "経度として読めません";
    QTest::newRow("two points") << "139.7.4" << no << "経度として読めません";
    // A side word in front and a minus sign together are refused.
    QTest::newRow("side said twice") << "西経-75" << no << "経度として読めません";
    QTest::newRow("a colon at the end") << "139:44:" << no << "経度として読めません";
    // A latitude's side letter is refused on a longitude.
    QTest::newRow("a latitude's side") << "35N" << no << "経度として読めません";
}

void tst_settings::longitudeAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(double, degrees);
    QFETCH(QString, refusal);
    const std::optional<double> read = longitude_degrees(typed);
    // The refusal text is empty exactly when the text is accepted, so the window can show it
    // straight away.
    const QString message = longitude_refusal(typed);
    if (std::isnan(degrees)) {
        // On an unexpected acceptance, the failure message shows the value that was read.
        QVERIFY2(!read, qPrintable(QString::number(read.value_or(0), 'g', 12)));
        QVERIFY2(message.contains(refusal), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("観測地の東経")), qPrintable(message));  // names the field
    } else {
        QVERIFY(read);
        // Minutes and seconds are divisions that are not exact in binary, so the values are
        // compared within 1e-9 degrees.
        QVERIFY2(std::abs(*read - degrees) < 1e-9, qPrintable(QString::number(*read, 'g', 12)));
        QVERIFY2(message.isEmpty(), qPrintable(message));
    }
}

// A port chosen by name goes on line 19, the lines before it empty where
// unused, and reads back; the Com choice keeps its line and value.
void tst_settings::portChosenByNameIsLineNineteen()
{
    config_record r;
    r.port_choice = port_option::other_number;
    r.other_port = 5;
    r.serial_device = QStringLiteral("/dev/serial/by-id/usb-Prolific_PL2303-if00-port0");
    const QByteArray bytes = settings_bytes(r);
    const QList<QByteArray> lines = bytes.split('\n');
    // Nineteen lines plus the empty element after the final '\n' give 20 elements.
    QCOMPARE(lines.size(), 20);
    QCOMPARE(lines[7], QByteArray("4\r"));
    for (int i = 11; i < 18; ++i)
        QCOMPARE(lines[i], QByteArray("\r"));
    QCOMPARE(lines[18], QByteArray("/dev/serial/by-id/usb-Prolific_PL2303-if00-port0\r"));
    const settings_read back = parse_settings(bytes, QStringLiteral("pavlune.ini"));
    QVERIFY2(back.ok(), qPrintable(back.error));
    QCOMPARE(back.record, r);
    // Given up, the file is eleven lines again.
    r.serial_device.clear();
    // The Com choice and its number stay, yet without a port name no line after 11 is written.
    QCOMPARE(settings_bytes(r).count("\r\n"), 11);
}

// The latitude in the forms the longitude takes, its sides north and south.
void tst_settings::latitudeAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("degrees");   // NaN: refused
    QTest::addColumn<QString>("refusal");  // a part of the refusal, empty when accepted
    const double no = std::nan("");
    // 35 + 40/60 = 35.666…, which "35度40分" must give.
    const double tokyo = 35 + 40 / 60.0;
    QTest::newRow("decimal degrees") << "35.68" << 35.68 << "";
    QTest::newRow("度 and 分") << "35度40分" << tokyo << "";
    QTest::newRow("full-width, 北緯 in front") << "北緯３５度４０分" << tokyo << "";
    QTest::newRow("南緯 is negative") << "南緯33.9" << -33.9 << "";
    QTest::newRow("minus is the south") << "-33.9" << -33.9 << "";
    QTest::newRow("full-width minus") << "－３３．９" << -33.9 << "";
    // A trailing S makes the latitude south: 33°54′ is 33 + 54/60 = 33.9, so the result is -33.9.
    QTest::newRow("S after") << "33度54分S" << -33.9 << "";
    QTest::newRow("the pole") << "-90" << -90.0 << "";
    // One arc-second past the pole, 90 + 1/3600, is refused for its range.
    QTest::newRow("beyond the pole") << "90度0分1秒" << no << "-90 度から 90 度の範囲外";
    // A longitude's side word is refused, and the message quotes the whole text and names the
    // latitude field.
    QTest::newRow("a longitude's side") << "東経35" << no << "観測地の北緯「東経35」は緯度として読めません";
    QTest::newRow("side said twice") << "南緯-33" << no << "緯度として読めません";
    QTest::newRow("empty") << "" << no << "観測地の北緯が空です";
}

void tst_settings::latitudeAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(double, degrees);
    QFETCH(QString, refusal);
    const std::optional<double> read = latitude_degrees(typed);
    const QString message = latitude_refusal(typed);
    if (std::isnan(degrees)) {
        QVERIFY2(!read, qPrintable(QString::number(read.value_or(0), 'g', 12)));
        QVERIFY2(message.contains(refusal), qPrintable(message));
    } else {
        QVERIFY(read);
        QVERIFY2(std::abs(*read - degrees) < 1e-9, qPrintable(QString::number(*read, 'g', 12)));
        QVERIFY2(message.isEmpty(), qPrintable(message));
        // Shown as it would be read back: the same value.
        QCOMPARE(latitude_degrees(latitude_text(*read)), read);
    }
}

// Lines 20 and 21, the latitude and the dawn's altitude: written only while
// set, after empty lines for what is unused, the first eleven lines as a
// file without them has them; a bad value is refused naming its line.
void tst_settings::siteLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("latitude");  // read back; NaN: unknown
    QTest::addColumn<double>("dawn");      // read back; NaN: off
    QTest::addColumn<int>("saved_lines");  // lines when saved again; 0: the file is refused
    QTest::addColumn<QString>("refusal");  // with saved_lines 0, a part of the error
    const double none = std::nan("");
    const QByteArray eleven = settings_bytes(config_record{});
    const QByteArray empty_12_to_19 = QByteArray("\r\n").repeated(8);
    const QByteArray port = "/dev/serial/by-id/usb-FTDI-if00-port0\r\n";
    QTest::newRow("eleven lines: unknown, off") << eleven << none << none << 11 << "";
    QTest::newRow("a latitude alone") << eleven + empty_12_to_19 + "35.68\r\n" << 35.68 << none << 20 << "";
    QTest::newRow("a dawn alone: line 20 empty") << eleven + empty_12_to_19 + "\r\n-12\r\n" << none << -12.0 << 21 << "";
    // Seven empty lines for 12 to 18, the port on 19, then the latitude and the dawn.
    QTest::newRow("both, after a port")
        << eleven + QByteArray("\r\n").repeated(7) + port + "-33.9\r\n-18\r\n" << -33.9 << -18.0 << 21 << "";
    QTest::newRow("blank lines: unknown, off") << eleven + empty_12_to_19 + " \r\n\t\r\n" << none << none << 11 << "";
    // The file takes plain decimals only on this line. The degree-and-minute form the entry box
    // accepts is refused here as not a number.
    QTest::newRow("latitude in degrees and minutes")
        << eleven + empty_12_to_19 + "35度40分\r\n" << none << none << 0 << "20 行目 (観測地の北緯) が数値ではありません";
    // 91 is a number but beyond the pole, so the refusal is for the range.
    QTest::newRow("latitude beyond the pole")
        << eleven + empty_12_to_19 + "91\r\n" << none << none << 0 << "20 行目 (観測地の北緯) が -90 度から 90 度の範囲外です";
    QTest::newRow("dawn as a word")
        << eleven + empty_12_to_19 + "35\r\nnautical\r\n" << none << none << 0 << "21 行目 (夜明けの太陽の高度) が数値ではありません";
    // An altitude of -91 is below any the sun can have, so it is refused for the range too.
    QTest::newRow("dawn below the nadir")
        << eleven + empty_12_to_19 + "\r\n-91\r\n" << none << none << 0 << "21 行目 (夜明けの太陽の高度) が -90 度から 90 度の範囲外";
}

void tst_settings::siteLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(double, latitude);
    QFETCH(double, dawn);
    QFETCH(int, saved_lines);
    QFETCH(QString, refusal);
    const settings_read r = parse_settings(bytes, QStringLiteral("/x/pavlune.ini"));
    if (saved_lines == 0) {
        QVERIFY(!r.ok());
        QVERIFY2(r.error.contains(refusal) && r.error.contains(QStringLiteral("/x/pavlune.ini")), qPrintable(r.error));
        return;
    }
    QVERIFY2(r.ok(), qPrintable(r.error));
    // Turns the NaN that the table uses for "unset" into an empty optional for comparison with the
    // record.
    auto value = [](double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); };
    QCOMPARE(r.record.latitude_north, value(latitude));
    QCOMPARE(r.record.dawn_altitude, value(dawn));
    const QByteArray saved = settings_bytes(r.record);
    QCOMPARE(saved.count("\r\n"), saved_lines);
    QCOMPARE(parse_settings(saved, QStringLiteral("/x/pavlune.ini")).record, r.record);
    // The seed's eleven lines are those of the record without them.
    config_record without = r.record;
    without.latitude_north.reset();
    without.dawn_altitude.reset();
    // Without the two fields the record writes fewer lines. eleven_size finds where its eleventh
    // line ends, and the saved file must match it up to there.
    QCOMPARE(saved.left(eleven_size(without)), settings_bytes(without).left(eleven_size(without)));
}

// Lines 22 to 27, the sky's monitors and rules: all six written while any
// differs from the defaults, after empty lines for what is unused; a file
// without them reads as before; a bad value is refused naming its line.
void tst_settings::skyLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("every");
    QTest::addColumn<int>("delay");
    QTest::addColumn<bool>("on_warning");
    QTest::addColumn<bool>("lost_warns");
    QTest::addColumn<int>("saved_lines");  // lines when saved again; 0: the file is refused
    QTest::addColumn<QString>("refusal");
    const QByteArray eleven = settings_bytes(config_record{});
    const QByteArray empty_12_to_21 = QByteArray("\r\n").repeated(10);
    QTest::newRow("eleven lines: the defaults") << eleven << "" << "" << 30 << 60 << false << false << 11 << "";
    // One field off its default is enough for all six sky lines to be written, so the save has 27
    // lines. The empty ones take their defaults: every 30 s, a delay of 60 s, both flags off.
    QTest::newRow("a command alone, the rest empty")
        << eleven + empty_12_to_21 + "\r\n/usr/local/bin/rain --sensor 1\r\n" << "" << "/usr/local/bin/rain --sensor 1" << 30 << 60
        << false << false << 27 << "";
    QTest::newRow("all six, after the site")
        << eleven + QByteArray("\r\n").repeated(8) + "35.68\r\n-12\r\nWeather Simulator@pier.local:7625\r\n\"\"/opt/sky check\" -v\"\r\n"
                                                   "10\r\n0\r\n1\r\n1\r\n"
        << "Weather Simulator@pier.local:7625" << "\"/opt/sky check\" -v" << 10 << 0 << true << true << 27 << "";
    QTest::newRow("a delay alone") << eleven + empty_12_to_21 + "\r\n\r\n\r\n120\r\n" << "" << "" << 30 << 120 << false << false
                                   << 27 << "";
    QTest::newRow("blank lines: the defaults")
        << eleven + empty_12_to_21 + " \r\n\t\r\n\r\n\r\n\r\n\r\n" << "" << "" << 30 << 60 << false << false << 11 << "";
    // A device needs a name before the '@'.
    QTest::newRow("a device with no name")
        << eleven + empty_12_to_21 + "@pier.local\r\n" << "" << "" << 0 << 0 << false << false << 0 << "22 行目 (気象装置)";
    // The text after '@' must be a valid server: port 99999 is above the largest.
    QTest::newRow("a device on a port that is none")
        << eleven + empty_12_to_21 + "Weather@pier:99999\r\n" << "" << "" << 0 << 0 << false << false << 0 << "22 行目 (気象装置)";
    QTest::newRow("an interval of no seconds")
        << eleven + empty_12_to_21 + "\r\n\r\n0\r\n" << "" << "" << 0 << 0 << false << false << 0 << "24 行目 (安全確認コマンドの間隔 (秒)) が範囲外";
    // The delay must be whole seconds, so 1.5 is refused for its range, not as a non-number.
    QTest::newRow("a delay in parts of a second")
        << eleven + empty_12_to_21 + "\r\n\r\n\r\n1.5\r\n" << "" << "" << 0 << 0 << false << false << 0 << "25 行目 (危険の猶予 (秒)) が範囲外";
    QTest::newRow("a delay as a word")
        << eleven + empty_12_to_21 + "\r\n\r\n\r\nminute\r\n" << "" << "" << 0 << 0 << false << false << 0 << "25 行目 (危険の猶予 (秒)) が数値ではありません";
    QTest::newRow("a flag of 2")
        << eleven + empty_12_to_21 + "\r\n\r\n\r\n\r\n2\r\n" << "" << "" << 0 << 0 << false << false << 0 << "26 行目 (警告を危険とみなす) が 0 でも 1 でもありません";
}

void tst_settings::skyLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, device);
    QFETCH(QString, command);
    QFETCH(int, every);
    QFETCH(int, delay);
    QFETCH(bool, on_warning);
    QFETCH(bool, lost_warns);
    QFETCH(int, saved_lines);
    QFETCH(QString, refusal);
    const settings_read r = parse_settings(bytes, QStringLiteral("/x/pavlune.ini"));
    if (saved_lines == 0) {
        QVERIFY(!r.ok());
        QVERIFY2(r.error.contains(refusal) && r.error.contains(QStringLiteral("/x/pavlune.ini")), qPrintable(r.error));
        return;
    }
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.weather_device, device);
    QCOMPARE(r.record.safety_command, command);
    QCOMPARE(r.record.safety_every_s, every);
    QCOMPARE(r.record.unsafe_delay_s, delay);
    QCOMPARE(r.record.unsafe_on_warning, on_warning);
    QCOMPARE(r.record.lost_monitor_warns, lost_warns);
    const QByteArray saved = settings_bytes(r.record);
    QCOMPARE(saved.count("\r\n"), saved_lines);
    QCOMPARE(parse_settings(saved, QStringLiteral("/x/pavlune.ini")).record, r.record);
    // What comes before line 22 is written as in a file without the sky's lines.
    config_record without = r.record;
    const config_record defaults;
    without.weather_device = defaults.weather_device;
    without.safety_command = defaults.safety_command;
    without.safety_every_s = defaults.safety_every_s;
    without.unsafe_delay_s = defaults.unsafe_delay_s;
    without.unsafe_on_warning = defaults.unsafe_on_warning;
    without.lost_monitor_warns = defaults.lost_monitor_warns;
    const QByteArray before = settings_bytes(without);
    // The saved file must begin with exactly those bytes, so adding the sky's lines changes
    // nothing earlier in the file.
    QCOMPARE(saved.left(before.size()), before);
}

// A stored longitude comes back in the box as the user would read it, and
// that text gives back the very value stored: saving again changes nothing.
void tst_settings::longitudeShownAsRead_data()
{
    QTest::addColumn<double>("degrees");
    QTest::addColumn<QString>("shown");
    // 44 minutes as a decimal, 0.7333…, has no short form, so it is shown as degrees and minutes.
    QTest::newRow("degrees and minutes") << 139 + 44 / 60.0 << "139度44分";
    QTest::newRow("with seconds") << 139 + 44 / 60.0 + 30 / 3600.0 << "139度44分30秒";
    QTest::newRow("west") << -(75 + 30 / 60.0 + 30 / 3600.0) << "-75度30分30秒";
    // 139.74 is exactly 139°44′24″, yet it stays as typed: a short decimal keeps its decimal form.
    QTest::newRow("a short decimal stays") << 139.74 << "139.74";
    QTest::newRow("four places stay") << 139.7333 << "139.7333";
    QTest::newRow("whole degrees") << 140.0 << "140";
    // 0.123456789 degrees is 444.44… seconds, not a whole second, so the decimal is shown in full.
    QTest::newRow("a long decimal that is no whole second") << 139.123456789 << "139.123456789";
}

void tst_settings::longitudeShownAsRead()
{
    QFETCH(double, degrees);
    QFETCH(QString, shown);
    QCOMPARE(longitude_text(degrees), shown);
    // Stored as the file keeps it, to the nanodegree.
    QCOMPARE(longitude_degrees(shown), std::optional<double>(site_degrees(degrees)));
}

// The longitude and latitude are kept to the nanodegree: typed in degrees
// and minutes, their lines are short decimals; a long decimal an older
// version wrote reads as the same place. Either way the box shows the
// angle as it was typed, and a save writes the file again unchanged.
void tst_settings::siteDegreesAreWrittenShort_data()
{
    QTest::addColumn<bool>("latitude");
    QTest::addColumn<bool>("from_file");  // typed is a line an older version wrote
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");
    // 139 + 44/60 is written with nine decimals, 139.733333333.
    QTest::newRow("longitude in degrees and minutes") << false << false << "139度44分" << QByteArray("139.733333333") << "139度44分";
    QTest::newRow("longitude with seconds") << false << false << "139度44分30秒" << QByteArray("139.741666667")
                                            << "139度44分30秒";
    // The west side word gives a minus: 75 + 30/60 + 20/3600 = 75.505555…, written as
    // -75.505555556. It is shown with a minus, not the word.
    QTest::newRow("west with seconds") << false << false << "西経75度30分20秒" << QByteArray("-75.505555556")
                                       << "-75度30分20秒";
    // An older file's full-precision decimal is rounded on the next save to the same nine decimals
    // that typing 139°44′ gives, and it is shown as that.
    QTest::newRow("longitude as an older version wrote it") << false << true << "139.73333333333332"
                                                            << QByteArray("139.733333333") << "139度44分";
    QTest::newRow("a short decimal stays") << false << false << "139.74" << QByteArray("139.74") << "139.74";
    QTest::newRow("latitude in degrees and minutes") << true << false << "35度41分" << QByteArray("35.683333333") << "35度41分";
    // The south side word is written and shown as a minus: 33 + 52/60 = 33.866666…, written as
    // -33.866666667.
    QTest::newRow("south latitude") << true << false << "南緯33度52分" << QByteArray("-33.866666667") << "-33度52分";
    QTest::newRow("latitude as an older version wrote it") << true << true << "35.68333333333333"
                                                           << QByteArray("35.683333333") << "35度41分";
}

void tst_settings::siteDegreesAreWrittenShort()
{
    QFETCH(bool, latitude);
    QFETCH(bool, from_file);
    QFETCH(QString, typed);
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    const int index = latitude ? 19 : 4;
    config_record r;
    QByteArray first;
    if (from_file) {
        // The file as it was: the record with a stand-in value, its line
        // then given the older version's text.
        if (latitude)
            r.latitude_north = 1.25;
        else
            r.longitude_east = 1.25;
        QList<QByteArray> lines = settings_bytes(r).split('\n');
        QCOMPARE(lines[index], QByteArray("1.25\r"));
        // The older texts are plain ASCII digits and a point, so toLatin1 keeps them byte for
        // byte.
        lines[index] = typed.toLatin1() + '\r';
        const settings_read old = parse_settings(lines.join('\n'), QStringLiteral("/x/pavlune.ini"));
        QVERIFY2(old.ok(), qPrintable(old.error));
        // first is what a save writes after reading the older line.
        first = settings_bytes(old.record);
    } else {
        const std::optional<double> value = latitude ? latitude_degrees(typed) : longitude_degrees(typed);
        QVERIFY(value);
        if (latitude)
            r.latitude_north = *value;
        else
            r.longitude_east = *value;
        first = settings_bytes(r);
    }
    // Whether typed or read from an older file, the line now holds the short decimal.
    QCOMPARE(first.split('\n').at(index), line + '\r');
    const settings_read back = parse_settings(first, QStringLiteral("/x/pavlune.ini"));
    QVERIFY2(back.ok(), qPrintable(back.error));
    // An absent latitude reads as 1000, which no latitude text can show, so the text check below
    // fails instead of passing on a default.
    const double read = latitude ? back.record.latitude_north.value_or(1000) : back.record.longitude_east;
    QCOMPARE(latitude ? latitude_text(read) : longitude_text(read), shown);
    // The box's text, saved again, writes the same bytes.
    const std::optional<double> again = latitude ? latitude_degrees(shown) : longitude_degrees(shown);
    QVERIFY(again);
    config_record resaved = back.record;
    (latitude ? resaved.latitude_north.emplace() : resaved.longitude_east) = *again;
    // Saving the value read back from the box's text must write the same bytes again.
    QCOMPARE(settings_bytes(resaved), first);
}

// Runs the slots above under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_settings)
#include "tst_settings.moc"
