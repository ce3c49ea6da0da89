// pavlune.ini: round trips, tolerant reading, bad files and safe saving.
#include "settings/settings_file.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace pavlune;

Q_DECLARE_METATYPE(pavlune::config_record)

namespace {

void write_file(const QDir &dir, const QByteArray &bytes)
{
    QFile f(dir.absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray file_bytes(const QDir &dir)
{
    QFile f(dir.absoluteFilePath(settings_file_name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// A well-formed file with one line replaced.
QByteArray with_line(int line_no, const QByteArray &line)
{
    QList<QByteArray> lines = settings_bytes(config_record{}).split('\n');
    lines[line_no - 1] = line + '\r';
    return lines.join('\n');
}

}  // namespace

class tst_settings : public QObject {
    Q_OBJECT

private slots:
    void defaultsAreTheWindowsInitialValues();
    void roundTrip_data();
    void roundTrip();
    void numbersAreWrittenPlain_data();
    void numbersAreWrittenPlain();
    void tolerantReading_data();
    void tolerantReading();
    void shiftJisFileLoads();
    void missingFileGivesDefaults();
    void badFile_data();
    void badFile();
    void failedSaveKeepsOldFile();
};

void tst_settings::defaultsAreTheWindowsInitialValues()
{
    QCOMPARE(settings_bytes(config_record{}),
             QByteArray("3\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\nText1\r\n"));
}

void tst_settings::roundTrip_data()
{
    QTest::addColumn<config_record>("record");
    config_record r;
    r.stop_mode = 1;
    r.stop_time = QStringLiteral("23:05");
    r.elapsed_hours = 2;
    r.elapsed_minutes = 15.5;
    r.longitude_east = 139.7414;
    r.ra_hours = 5;
    r.ra_minutes = 35;
    r.port_choice = 4;
    r.other_port = 12;
    r.run_command = 1;
    r.command_line = QStringLiteral("/usr/bin/notify-send  \"追尾を止めます\" -t 5000, now ");
    QTest::newRow("every field, command with blanks, comma, quotes, Japanese") << r;

    config_record empty_command;
    empty_command.command_line.clear();
    QTest::newRow("empty command line") << empty_command;

    config_record quoted;
    quoted.command_line = QStringLiteral("\"/opt/my scripts/park.sh\" --now");
    quoted.stop_time = QStringLiteral("\"21:30\"");
    QTest::newRow("texts that begin with a quote") << quoted;

    config_record odd;
    odd.stop_mode = 7;
    odd.port_choice = 3;
    odd.stop_time = QStringLiteral(" 9:30,x");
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
    QCOMPARE(bytes.count("\r\n"), 11);
    QVERIFY(!bytes.contains("\n\n"));
    const settings_read back = read_settings(dir);
    QVERIFY2(back.ok(), qPrintable(back.error));
    QCOMPARE(back.record, record);
}

void tst_settings::numbersAreWrittenPlain_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 140.0 << "140";
    QTest::newRow("half") << 1.5 << "1.5";
    QTest::newRow("negative") << -75.25 << "-75.25";
    QTest::newRow("minus zero") << -0.0 << "0";
    QTest::newRow("large, no exponent") << 1e20 << "100000000000000000000";
    QTest::newRow("small, no exponent") << 0.0001 << "0.0001";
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
    QTest::newRow("blanks and tabs around numbers")
        << QByteArray(" 3 \r\n00:00\r\n\t1\r\n 30\t\r\n 140 \r\n0\r\n0\r\n1\r\n3\r\n0\r\nText1\r\n") << 140.0
        << "Text1";
    QTest::newRow("LF line ends") << QByteArray("3\n00:00\n1\n30\n135.5\n0\n0\n1\n3\n0\nls -l\n") << 135.5
                                  << "ls -l";
    QTest::newRow("no end after the last line") << QByteArray("3\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\nx")
                                                << 140.0 << "x";
    QTest::newRow("quoted text as older files have it")
        << QByteArray("3\r\n\"00:00\"\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\n\"Text1\"\r\n") << 140.0 << "Text1";
    QTest::newRow("a quote only at the start is part of the text")
        << with_line(11, "\"C:\\Program Files\\cam.exe\" /shot") << 140.0 << "\"C:\\Program Files\\cam.exe\" /shot";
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

void tst_settings::shiftJisFileLoads()
{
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
    QVERIFY(r.ok());
    QCOMPARE(r.record, config_record{});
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
    QTest::newRow("only line ends") << QByteArray("\r\n\r\n") << "設定ファイルが空です";
    QTest::newRow("word in the longitude") << with_line(5, "east") << "5 行目 (東経) が数値ではありません: 「east」";
    QTest::newRow("empty numeric line") << with_line(9, "") << "9 行目 (その他のポート番号) が数値ではありません: 「」";
    QTest::newRow("number with trailing junk") << with_line(3, "1x") << "3 行目 (経過時間) が数値ではありません: 「1x」";
    QTest::newRow("mode beyond a small integer") << with_line(1, "40000") << "1 行目 (停止のしかた) が数値ではありません";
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
    QVERIFY2(r.error.contains(dir.absoluteFilePath(settings_file_name)), qPrintable(r.error));
    // What to do next: removing or renaming the file starts with the defaults.
    QVERIFY2(r.error.contains(QStringLiteral("ファイルを消すか名前を変えると、既定値で始まります")), qPrintable(r.error));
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
    QVERIFY(QFileInfo(dir.absoluteFilePath(settings_file_name)).isDir());

    // A folder that cannot be written: the old file stays as it was.
    QTemporaryDir tmp2;
    const QDir dir2(tmp2.path());
    config_record old;
    old.command_line = QStringLiteral("old");
    QCOMPARE(write_settings(dir2, old), QString());
    const QByteArray before = file_bytes(dir2);
    QFile::setPermissions(tmp2.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    config_record changed;
    changed.command_line = QStringLiteral("new");
    const QString reason2 = write_settings(dir2, changed);
    QFile::setPermissions(tmp2.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (::geteuid() != 0)
        QVERIFY2(!reason2.isEmpty(), "a save into a read-only folder reported success");
    if (!reason2.isEmpty())
        QCOMPARE(file_bytes(dir2), before);
    QCOMPARE(QDir(tmp2.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

QTEST_GUILESS_MAIN(tst_settings)
#include "tst_settings.moc"
