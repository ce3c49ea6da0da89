// The auto-stop in the real window: arming, the three modes firing on the
// first tick of their minute, refusals, and the whole stop sequence with its
// pre-stop command, on a pseudo-terminal standing in for the mount.
#include "settings/settings_file.h"
#include "sky/sidereal.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

Q_DECLARE_METATYPE(pavlune::config_record)

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

config_record mode(int stop_mode)
{
    config_record c;
    c.stop_mode = stop_by(stop_mode);
    c.port_choice = port_option::com1;
    return c;
}

// The settings controls, locked while armed.
const char *const settings_controls[] = {"Option1", "Option2", "Option3", "Option6", "Option7", "Option9",
                                         "Option10", "Combo2", "Text2", "Text3",   "Text4",   "Text5",
                                         "Text6",   "Text7",   "Text9",   "Command4", "Check1", "Text1",
                                         "Text11",  "Combo1"};

// The controls not in the state an armed (or idle) window gives them, by
// name: the settings controls locked while armed, the two tracking buttons
// and タイマー実行 always usable.
QStringList controls_out_of_state(const Form1 &w, bool armed)
{
    QStringList wrong;
    for (const char *name : settings_controls) {
        auto *c = w.findChild<QWidget *>(QLatin1String(name));
        if (!c || c->isEnabled() == armed)
            wrong << QLatin1String(name);
    }
    for (QWidget *c : {static_cast<QWidget *>(w.Command1), static_cast<QWidget *>(w.Command2),
                       static_cast<QWidget *>(w.Command3)})
        if (!c->isEnabled())
            wrong << c->objectName();
    return wrong;
}

}  // namespace

class tst_autostop : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void eachModeFiresOnceOnTheFirstTickOfItsMinute_data();
    void eachModeFiresOnceOnTheFirstTickOfItsMinute();
    void refusedArming_data();
    void refusedArming();
    void armingTwiceLeavesItIdleAndFillsTheRecordBothTimes();
    void sequenceWithCommandWaitsFiveSeconds();
    void sequenceWithoutCommandStopsAtOnce();
    void startedCommandIsGivenItsWait_data();
    void startedCommandIsGivenItsWait();
    void commandIsCheckedWhenArming_data();
    void commandIsCheckedWhenArming();
    void commandGoneByTheStopStillStopsTheMount();
    void stopThatCannotBeSentKeepsOneReport();
    void realClockTransitStopsAfterTheCommand();
    void armingInsideTheStopMinute_data();
    void armingInsideTheStopMinute();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<pseudo_terminal> m_pty;

    std::unique_ptr<Form1> window_with(const config_record &c, const clock_source &clock);
    std::unique_ptr<Form1> window_with(const config_record &c) { return window_with(c, m_clock.source()); }
    std::unique_ptr<Form1> armed_for_2130(int run_command, const QString &command_line, int ms_into_2129 = 59603);
    QString recorder_script() const;
    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
        test_support::settle(w);
    }
};

void tst_autostop::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
}

void tst_autostop::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

std::unique_ptr<Form1> tst_autostop::window_with(const config_record &c, const clock_source &clock)
{
    auto w = test_support::open_window(c, m_dir->dir(), clock);
    if (w)
        w->set_elapsed_clock(m_clock.elapsed_source());
    return w;
}

// A window armed to stop at the clock time 21:30, its clock at 21:29 and
// ms_into_2129 milliseconds; the test drives the ticks.
std::unique_ptr<Form1> tst_autostop::armed_for_2130(int run_command, const QString &command_line, int ms_into_2129)
{
    config_record c = mode(1);
    c.stop_time = QStringLiteral("21:30");
    c.run_command = check_mark(run_command);
    c.command_line = command_line;
    m_clock.set_local(2024, 6, 1, 21, 29, ms_into_2129 / 1000, ms_into_2129 % 1000);
    auto w = window_with(c);
    if (!w)
        return nullptr;
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    if (w->Command3->text() != QStringLiteral("タイマー実行中"))
        return nullptr;
    return w;
}

// A pre-stop command that records its arguments and when it ran.
QString tst_autostop::recorder_script() const
{
    const QString path = m_dir->file(QStringLiteral("record run.sh"));
    test_support::write_script(path, "out=\"$1\"; shift\nprintf '%s\\n' \"$@\" > \"$out.tmp\"\n"
                                     "date +%s.%N >> \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
    return path;
}

void tst_autostop::eachModeFiresOnceOnTheFirstTickOfItsMinute_data()
{
    QTest::addColumn<config_record>("config");
    QTest::addColumn<QDateTime>("armed_at");  // local time
    QTest::addColumn<QString>("label");       // the display that shows the minute
    QTest::addColumn<QString>("minute");      // what it shows from the firing tick on
    QTest::addColumn<QStringList>("typed");   // box and text, box and text ... typed before arming

    auto local = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    config_record clock_time = mode(1);
    clock_time.stop_time = QStringLiteral("21:30");
    QTest::newRow("clock time 21:30") << clock_time << local(2024, 6, 1, 21, 29, 50) << "Label12" << "21:30:00" << QStringList();
    config_record short_time = mode(1);
    short_time.stop_time = QStringLiteral("9:30");
    QTest::newRow("clock time 9:30") << short_time << local(2024, 6, 1, 9, 29, 55) << "Label12" << "09:30:00" << QStringList();
    QTest::newRow("clock time typed full-width") << mode(1) << local(2024, 6, 1, 21, 29, 50) << "Label12" << "21:30:00"
                                                 << QStringList{"Text3", "２１：３０"};

    config_record transit = mode(2);
    transit.ra_hours = 5;
    transit.ra_minutes = 35;
    QTest::newRow("transit of RA 5h35m") << transit << local(2009, 4, 18, 15, 26, 0) << "Label3" << "恒星時 05:35" << QStringList();
    QTest::newRow("transit of RA typed full-width") << mode(2) << local(2009, 4, 18, 15, 26, 0) << "Label3"
                                                    << "恒星時 05:35"
                                                    << QStringList{"Text6", "５", "Text7", "３５", "Text2", "１４０"};

    config_record after = mode(3);
    after.ra_hours = 22;
    after.ra_minutes = 50;
    after.elapsed_hours = 1;
    after.elapsed_minutes = 30;
    QTest::newRow("1h30m after RA 22h50m") << after << local(2009, 4, 19, 10, 8, 0) << "Label3" << "恒星時 00:20" << QStringList();

    config_record long_after = mode(3);
    long_after.elapsed_hours = 0;
    long_after.elapsed_minutes = 150;
    QTest::newRow("150 minutes after RA 0h0m") << long_after << local(2009, 4, 19, 12, 18, 0) << "Label3"
                                               << "恒星時 02:30" << QStringList();
}

void tst_autostop::eachModeFiresOnceOnTheFirstTickOfItsMinute()
{
    QFETCH(config_record, config);
    QFETCH(QDateTime, armed_at);
    QFETCH(QString, label);
    QFETCH(QString, minute);
    QFETCH(QStringList, typed);

    // Ticks fall 3 ms after each half second, as the window plans them.
    m_clock.set_utc_ms(armed_at.toMSecsSinceEpoch() - local_offset_ms + 3);
    auto w = window_with(config);
    QVERIFY(w);
    w->Timer1->stop();  // the test drives the ticks
    auto *shown = w->findChild<QLabel *>(label);
    for (qsizetype i = 0; i + 1 < typed.size(); i += 2)
        w->findChild<QLineEdit *>(typed[i])->setText(typed[i + 1]);

    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QStringList wrong = controls_out_of_state(*w, true);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char(' '))));

    QString before_firing;
    int fired_after_ticks = -1;
    for (int i = 0; i < 8 * 120 && fired_after_ticks < 0; ++i) {
        before_firing = shown->text();
        tick(*w);
        if (w->Label11->text() == QStringLiteral("停止中"))
            fired_after_ticks = i;
    }
    QVERIFY2(fired_after_ticks >= 0, "never fired");
    QVERIFY2(shown->text().startsWith(minute), qPrintable(shown->text()));
    QVERIFY2(!before_firing.startsWith(minute), qPrintable(before_firing));

    // Disarmed by the stop, the controls back.
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    wrong = controls_out_of_state(*w, false);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char(' '))));

    // The rest of the minute and beyond: one command in all.
    for (int i = 0; i < 150; ++i)
        tick(*w);
    QCOMPARE(m_pty->read(), stop_bytes);
}

void tst_autostop::refusedArming_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("stop time 25:00") << "Option1" << "Text3" << "25:00" << "停止時刻「25:00」";
    QTest::newRow("stop time in words") << "Option1" << "Text3" << "夜中" << "停止時刻「夜中」";
    QTest::newRow("RA hours 24") << "Option2" << "Text6" << "24" << "赤経の時「24」";
    QTest::newRow("RA minutes 35.5") << "Option2" << "Text7" << "35.5" << "赤経の分「35.5」";
    QTest::newRow("elapsed hours -1") << "Option3" << "Text4" << "-1" << "経過時間「-1」";
    QTest::newRow("elapsed minutes 1.5") << "Option3" << "Text5" << "1.5" << "経過分「1.5」";
    QTest::newRow("RA hours empty") << "Option2" << "Text6" << "" << "赤経の時が空です";
    QTest::newRow("longitude a word") << "Option3" << "Text2" << "abc" << "東経「abc」";
    QTest::newRow("longitude run together") << "Option1" << "Text2" << "13944" << "観測地の東経「13944」";
    QTest::newRow("stop time 25:00 typed full-width") << "Option1" << "Text3" << "２５：００" << "停止時刻「２５：００」";
}

void tst_autostop::refusedArming()
{
    QFETCH(QString, option);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, message);
    m_clock.set_local(2024, 6, 1, 21, 0, 0);
    auto w = window_with(mode(3));
    QVERIFY(w);
    w->Timer1->stop();
    QTest::mouseClick(w->findChild<QRadioButton *>(option), Qt::LeftButton);
    w->findChild<QLineEdit *>(box)->setText(text);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);

    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(message), qPrintable(reports[0]->text()));
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    const QStringList wrong = controls_out_of_state(*w, false);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char(' '))));
    test_support::close_reports(w.get());
}

void tst_autostop::armingTwiceLeavesItIdleAndFillsTheRecordBothTimes()
{
    m_clock.set_local(2024, 6, 1, 21, 0, 0);
    config_record c = mode(3);
    c.ra_hours = 1;
    auto w = window_with(c);
    QVERIFY(w);
    w->Timer1->stop();
    w->Text1->setText(QStringLiteral("first"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->config().command_line, QStringLiteral("first"));
    w->Timer1_Timer();
    QCOMPARE(w->controller().target_set, 1);

    w->Text1->setText(QStringLiteral("second"));  // a program, not the user: the box is disabled
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->config().command_line, QStringLiteral("second"));
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->controller().target_set, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY(w->Text1->isEnabled());
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_autostop::sequenceWithCommandWaitsFiveSeconds()
{
    const QString record = m_dir->file(QStringLiteral("ran"));
    auto w = armed_for_2130(1, QStringLiteral("\"%1\" \"%2\" \"two words\" plain").arg(recorder_script(), record),
                            57600);
    QVERIFY(w);

    tick(*w);  // 21:29:58.1
    tick(*w);  // 21:29:58.6
    tick(*w);  // 21:29:59.1
    tick(*w);  // 21:29:59.6
    QVERIFY(!w->stop_under_way());
    tick(*w);  // 21:30:00.1: fires
    QVERIFY(w->stop_under_way());
    QTRY_VERIFY(QFile::exists(record));
    QFile ran(record);
    QVERIFY(ran.open(QIODevice::ReadOnly));
    QCOMPARE(ran.readLine(), QByteArray("two words\n"));
    QCOMPARE(ran.readLine(), QByteArray("plain\n"));

    // The wait: the displays go on, the buttons do nothing, no stop yet.
    QVERIFY(!w->Command1->isEnabled() && !w->Command2->isEnabled() && !w->Command3->isEnabled());
    w->Command1_Click();
    w->Command3_Click();
    test_support::await_arming(*w);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    // Five seconds from the command's start at 21:30:00.1, not from the
    // start of its clock second.
    while (m_clock.utc_ms() % 60000 < 5000) {  // up to 21:30:05.0
        tick(*w, 100);
        QTest::qWait(5);
        QVERIFY2(m_pty->read(1).isEmpty(), qPrintable(w->Label12->text()));
    }
    QCOMPARE(w->Label12->text(), QStringLiteral("21:30:05"));
    QCOMPARE(w->controller().timer_armed, 1);
    QCOMPARE(w->Label11->text(), QString());

    tick(*w, 100);  // 21:30:05.1
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY(w->Command1->isEnabled() && w->Command3->isEnabled() && w->Text1->isEnabled());
    QVERIFY(!w->stop_under_way());
    QCOMPARE(m_pty->read(), QByteArray());
}

void tst_autostop::sequenceWithoutCommandStopsAtOnce()
{
    config_record c = mode(2);
    c.ra_hours = 5;
    c.ra_minutes = 35;
    c.run_command = check_mark::off;
    const QString record = m_dir->file(QStringLiteral("ran"));
    c.command_line = QStringLiteral("\"%1\" \"%2\"").arg(recorder_script(), record);
    m_clock.set_local(2009, 4, 18, 15, 28, 59, 503);  // the last tick before LST 05:35
    auto w = window_with(c);
    QVERIFY(w);
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    tick(*w);
    QVERIFY2(w->Label3->text().startsWith(QStringLiteral("恒星時 05:35")), qPrintable(w->Label3->text()));
    // Sent within the tick itself: no wait.
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(m_pty->read(), stop_bytes);
    QTest::qWait(200);
    QVERIFY(!QFile::exists(record));
}

void tst_autostop::startedCommandIsGivenItsWait_data()
{
    QTest::addColumn<QString>("command");  // %1: a file the command may write
    QTest::addColumn<QByteArray>("written");
    // A pipe and a redirection need a shell the user starts, its script in
    // double quotes, as the user guide shows.
    QTest::newRow("shell with a pipe and a redirection")
        << "sh -c \"printf 'closing\\n' | tr a-z A-Z >> '%1'\"" << QByteArray("CLOSING\n");
    // It started; that it failed at once is its own affair.
    QTest::newRow("exits at once with an error") << "sh -c \"exit 3\"" << QByteArray();
}

void tst_autostop::startedCommandIsGivenItsWait()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, written);
    const QString out = m_dir->file(QStringLiteral("night log"));
    auto w = armed_for_2130(1, command.contains(QLatin1String("%1")) ? command.arg(out) : command);
    QVERIFY(w);
    tick(*w);
    QVERIFY(w->stop_under_way());
    if (!written.isEmpty()) {
        QTRY_COMPARE(QFileInfo(out).size(), qint64(written.size()));
        QFile log(out);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), written);
    }
    QCOMPARE(m_pty->read(50), QByteArray());
    m_clock.advance_ms(5000);
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_autostop::commandIsCheckedWhenArming_data()
{
    QTest::addColumn<QString>("command");  // %1: the work folder, %2: a folder put on PATH
    QTest::addColumn<QString>("refusal");  // part of the message; empty when arming goes through
    QTest::newRow("empty") << "" << "空です";
    QTest::newRow("only blanks") << "   " << "空です";
    QTest::newRow("no such program on PATH") << "park-camera-xyz --now" << "「park-camera-xyz」が見つかりません";
    QTest::newRow("no such file") << "/nonexistent/park-camera --now" << "「/nonexistent/park-camera」がありません";
    QTest::newRow("not executable") << "%1/plain.txt" << "実行できません";
    QTest::newRow("a folder") << "%1" << "フォルダーです";
    // A started program is looked for on PATH, not in the current folder.
    QTest::newRow("in the current folder, not on PATH") << "close-dome.sh" << "「close-dome.sh」が見つかりません";
    QTest::newRow("on PATH") << "close-roof.sh --all" << "";
    QTest::newRow("relative path from the current folder") << "./close-dome.sh" << "";
}

void tst_autostop::commandIsCheckedWhenArming()
{
    QFETCH(QString, command);
    QFETCH(QString, refusal);
    auto script = [](const QString &path) { return test_support::write_script(path, "exit 0\n"); };
    QFile plain(m_dir->file(QStringLiteral("plain.txt")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("echo\n");
    plain.close();
    QVERIFY(script(m_dir->file(QStringLiteral("close-dome.sh"))));
    QTemporaryDir bin;
    QVERIFY(script(QDir(bin.path()).absoluteFilePath(QStringLiteral("close-roof.sh"))));
    const QByteArray path_before = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path_before);
    auto restore_path = qScopeGuard([&] { qputenv("PATH", path_before); });

    config_record c = mode(1);
    c.stop_time = QStringLiteral("21:30");
    c.run_command = check_mark::on;
    c.command_line = command.contains(QLatin1String("%1")) ? command.arg(m_dir->path()) : command;
    m_clock.set_local(2024, 6, 1, 21, 0, 0);
    auto w = window_with(c);
    QVERIFY(w);
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    const auto reports = test_support::open_reports(w.get());
    if (refusal.isEmpty()) {
        QVERIFY2(reports.isEmpty(), qPrintable(reports.value(0) ? reports[0]->text() : QString()));
        QCOMPARE(w->controller().timer_armed, 1);
        return;
    }
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(refusal) && reports[0]->text().contains(QStringLiteral("タイマーを実行できません")),
             qPrintable(reports[0]->text()));
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY(w->Text1->isEnabled());
    test_support::close_reports(w.get());

    // Unticked, the command is not asked for.
    w->Check1->setChecked(false);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 1);
}

void tst_autostop::commandGoneByTheStopStillStopsTheMount()
{
    // Checked at arming, then removed before the stop: the mount is stopped
    // all the same, at once, and the user is told why no command ran.
    const QString script = recorder_script();
    config_record c = mode(1);
    c.stop_time = QStringLiteral("21:30");
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("\"%1\" x").arg(script);
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = window_with(c);
    QVERIFY(w);
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 1);
    QVERIFY(QFile::remove(script));
    tick(*w);
    QCOMPARE(m_pty->read(), stop_bytes);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(w->controller().timer_armed, 0);
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("起動できません")), qPrintable(reports[0]->text()));

    // With the report still open, the rest of the minute starts nothing more.
    for (int i = 0; i < 10; ++i)
        tick(*w);
    QCOMPARE(test_support::open_reports(w.get()).size(), 1);
    QCOMPARE(m_pty->read(), QByteArray());
    test_support::close_reports(w.get());
}

void tst_autostop::stopThatCannotBeSentKeepsOneReport()
{
    auto w = armed_for_2130(0, QString());
    QVERIFY(w);
    QTest::mouseClick(w->Command2, Qt::LeftButton);  // usable while armed
    test_support::settle(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
    QCOMPARE(m_pty->read(), QByteArray("\x54\x02", 2));

    // The adapter is unplugged before the stop comes (com1 then leads
    // nowhere: a freed pseudo-terminal's name is soon taken again).
    m_pty.reset();
    QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
    QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-unplugged"), m_dir->file(QStringLiteral("com1"))));
    tick(*w);
    for (int i = 0; i < 30; ++i)  // 15 s, three more tries
        tick(*w);
    // One report for all the tries.
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("COM1")) && reports[0]->text().contains(QStringLiteral("4 回")),
             qPrintable(reports[0]->text()));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    test_support::close_reports(w.get());
}

void tst_autostop::realClockTransitStopsAfterTheCommand()
{
    // Arm mode 2 for the sidereal minute now under way, on the real clock.
    const clock_source clock = system_clock();
    auto sky_now = [&] { return sidereal_time(jd_cut(julian_day(read_clock(clock))), 140); };
    // Keep clear of the end of the sidereal minute: 15 s of it must remain.
    while ((sky_now().lst_hours * 60 - std::floor(sky_now().lst_hours * 60)) * 60 > 45)
        QTest::qWait(250);
    const sky_time now = sky_now();
    config_record c = mode(2);
    c.ra_hours = now.lst_whole_hour;
    c.ra_minutes = now.lst_whole_minute;
    c.run_command = check_mark::on;
    const QString record = m_dir->file(QStringLiteral("ran"));
    c.command_line = QStringLiteral("\"%1\" \"%2\"").arg(recorder_script(), record);
    auto w = window_with(c, clock);
    QVERIFY(w);
    w->set_elapsed_clock(elapsed_clock());  // the real clock's seconds
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 3000);
    const QString shown = w->Label12->text();
    const QByteArray got = m_pty->read_bytes(2, 8000);
    const double arrived = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    QCOMPARE(got, stop_bytes);
    QFile ran(record);
    QVERIFY(ran.open(QIODevice::ReadOnly));
    const double started = ran.readAll().trimmed().toDouble();
    const double waited = arrived - started;
    qInfo("stop bytes %.3f s after the command ran", waited);
    // The wait is 5 s from the command's start; the script notes the time a
    // little after it started, so allow for a slow start below. How much
    // longer it took is the benchmark's to measure.
    QVERIFY2(waited > 4.0, qPrintable(QString::number(waited)));
    QVERIFY2(w->Label12->text() != shown, "the time display stood still during the wait");
    QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));
}

// The stop at 21:30:00, then 追尾開始 at :03 and タイマー実行 at :04, meaning
// the next night: that minute has had its stop, so the next 21:30 counts,
// and the title says so. Armed inside the minute with no stop sent in it,
// the mount is stopped at once.
void tst_autostop::armingInsideTheStopMinute_data()
{
    QTest::addColumn<bool>("stopped_in_it");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("title");
    QTest::newRow("armed again after its stop: the next night") << true << QByteArray() << QStringLiteral("停止まで 23:59:55 (21:30 JST)");
    QTest::newRow("no stop in it yet: at once") << false << QByteArray("\x54\x00", 2) << QStringLiteral("自動停止 21:30:04");
}

void tst_autostop::armingInsideTheStopMinute()
{
    QFETCH(bool, stopped_in_it);
    QFETCH(QByteArray, sent);
    QFETCH(QString, title);
    std::unique_ptr<Form1> w;
    if (stopped_in_it) {
        w = armed_for_2130(0, {});
        QVERIFY(w);
        tick(*w);  // 21:30:00.103
        QCOMPARE(m_pty->read_bytes(2), QByteArray("\x54\x00", 2));
        m_clock.set_local(2024, 6, 1, 21, 30, 3, 103);
        QTest::mouseClick(w->Command2, Qt::LeftButton);
        QVERIFY(test_support::settle(*w));
        QCOMPARE(m_pty->read_bytes(2), QByteArray("\x54\x02", 2));
    } else {
        config_record c = mode(1);
        c.stop_time = QStringLiteral("21:30");
        m_clock.set_local(2024, 6, 1, 21, 30, 3, 103);
        w = window_with(c);
        QVERIFY(w);
        w->Timer1->stop();
    }
    m_clock.set_local(2024, 6, 1, 21, 30, 4, 103);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    for (int i = 0; i < 4; ++i)
        tick(*w, 250);
    QCOMPARE(m_pty->read(), sent);
    QVERIFY2(w->windowTitle().endsWith(title), qPrintable(w->windowTitle()));
    if (stopped_in_it) {
        // The next night's 21:30 stops it.
        m_clock.set_local(2024, 6, 2, 21, 29, 59, 603);
        tick(*w);
        QCOMPARE(m_pty->read_bytes(2), QByteArray("\x54\x00", 2));
    }
}

QTEST_MAIN(tst_autostop)
#include "tst_autostop.moc"
