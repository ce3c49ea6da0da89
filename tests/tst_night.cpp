// The unattended night going wrong, in the real window on a pseudo-terminal
// with a set clock: a stop minute passed while the clock stepped or the
// machine slept, the pre-stop wait after a step, the port checked before the
// night, a failed automatic stop tried again, the window closed or the
// program told to end while a stop is armed or under way, and rain.
#include "lifetime/termination_signals.h"
#include "night/night_file.h"
#include "settings/settings_file.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace pavlune;
using test_support::at_clock_time;
using test_support::pseudo_terminal;
using test_support::set_clock;

// Registers config_record with Qt's meta-type system, which QTest::addColumn and QFETCH need for
// the config column of the data tables below.
Q_DECLARE_METATYPE(pavlune::config_record)

namespace {

// The exact two bytes the window must write to the port for a stop. The explicit length of 2 keeps
// the zero byte, which a plain C-string constructor would cut off at.
const QByteArray stop_bytes("\x54\x00", 2);
// The exact two bytes a start press must write. The explicit length is needed for the same reason
// as for stop_bytes.
const QByteArray start_bytes("\x54\x02", 2);

// Builds a record that stops by right ascension, with an optional elapsed offset and stop mode, on
// COM1. The "mended target" row passes mode 3 with 22:50 plus 1 h 30 min and expects a target of
// 00:20, so the sum wraps past 24 h.
config_record at_transit(double ra_h, double ra_m, double el_h = 0, double el_m = 0, int mode = 2)
{
    config_record c;
    c.stop_mode = stop_by(mode);
    c.ra_hours = ra_h;
    c.ra_minutes = ra_m;
    c.elapsed_hours = el_h;
    c.elapsed_minutes = el_m;
    c.port_choice = port_option::com1;
    return c;
}

// The fields are labelled UTC only so that toMSecsSinceEpoch applies no host zone. Callers then
// subtract local_offset_ms, so the fields read as the program's local wall-clock time.
QDateTime local(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// Returns the first open report whose text contains the words, or null. Callers check for null
// before they use the box.
QMessageBox *box_saying(QWidget *w, const QString &words)
{
    for (QMessageBox *b : test_support::open_reports(w))
        if (b->text().contains(words))
            return b;
    return nullptr;
}

}  // namespace

// Each slot gets a fresh work folder and pseudo-terminal from init. The window is driven tick by
// tick on m_clock instead of by its own Timer1.
class tst_night : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void missedMinuteStopsAtOnce_data();
    void missedMinuteStopsAtOnce();
    void clockSetBackWaitsForTheMinute();
    void preStopWaitEndsOnTheNextLookAfterAStep_data();
    void preStopWaitEndsOnTheNextLookAfterAStep();
    void portIsCheckedAtStartUp_data();
    void portIsCheckedAtStartUp();
    void armingIsRefusedWhenThePortCannotBeOpened();
    void portSelectedNowIsUsedAndNamed();
    void failedStopIsTriedUntilTheAdapterIsBack();
    void failedStopIsTriedForTenMinutes();
    void clockStepDuringTheTriesEndsNothing();
    void triesEndWhenTheUserTakesOver_data();
    void triesEndWhenTheUserTakesOver();
    void closingWhileArmedAsks();
    void armingIsOneStep_data();
    void armingIsOneStep();
    void closingDuringTheWaitFinishesTheStop_data();
    void closingDuringTheWaitFinishesTheStop();
    void signalsEndTheProgramInOrder_data();
    void signalsEndTheProgramInOrder();
    void unsafeSkyShownAndEndsAtTheWindowsDelay();

private:
    // The folder the window is opened on. Port links such as com1 and com3, the night file and
    // scripts live here, and cleanup deletes it after the terminal.
    std::unique_ptr<test_support::work_folder> m_dir;
    // The clock the window reads through source() and elapsed_source(). Setting or advancing it is
    // how each test moves time.
    set_clock m_clock;
    // The pseudo-terminal linked as the window's COM1. Reading it shows exactly what the window
    // wrote to the mount. The plug_in and unplug helpers are handed this pointer itself.
    std::unique_ptr<pseudo_terminal> m_pty;

    // Opens a window and arms its timer with the given record. Returns null when the arming does
    // not take.
    std::unique_ptr<Form1> armed_window(const config_record &c);
    QString command_script();
    // Timer1 is stopped in every test, so this advances the clock and then calls the timer slot by
    // hand. With the default 500 ms, two ticks make one second: 24 ticks are 12 s and 130 ticks
    // are 65 s.
    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
        test_support::settle(w);
    }
    // QVERIFY inside a helper returns only from the helper. The failure is still recorded, but the
    // calling test goes on.
    void unplug() { QVERIFY(test_support::unplug(m_pty, m_dir->dir())); }
    void plug_in() { QVERIFY(test_support::plug_in(m_pty, m_dir->dir())); }
};

// Every test starts with a working adapter linked as COM1.
void tst_night::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    plug_in();
}

// The terminal is released before the folder that holds the links to it.
void tst_night::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

// Opens the window on the test clock, then stops Timer1 before pressing タイマー実行, so no real tick
// can interleave with the driven ones.
std::unique_ptr<Form1> tst_night::armed_window(const config_record &c)
{
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    if (!w)
        return w;
    w->Timer1->stop();  // the test drives the ticks
    // Given before the press, so that everything measured from the arming on uses the test's
    // elapsed clock.
    w->set_elapsed_clock(m_clock.elapsed_source());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    // Anything but an armed timer gives null, so the caller's QVERIFY(w) fails at once instead of
    // the test running disarmed.
    if (w->controller().timer_armed != 1)
        return nullptr;
    return w;
}

QString tst_night::command_script()
{
    // A command that succeeds at once. With run_command on, the stop then goes through the
    // pre-stop wait instead of being sent on the tick.
    const QString path = m_dir->file(QStringLiteral("close-dome.sh"));
    test_support::write_script(path, "exit 0\n");
    return path;
}

void tst_night::missedMinuteStopsAtOnce_data()
{
    QTest::addColumn<config_record>("config");
    QTest::addColumn<QDateTime>("armed_at");  // local time
    QTest::addColumn<QDateTime>("woke_at");   // the first tick after the gap
    QTest::addColumn<QString>("late");        // what the report says

    // Armed at 21:29:50 and next ticked at 21:42:10, so the report counts 12 min 10 s from
    // 21:30:00.
    QTest::newRow("clock stepped over 21:30") << at_clock_time("21:30") << local(2024, 6, 1, 21, 29, 50)
                                              << local(2024, 6, 1, 21, 42, 10) << "停止時刻 21:30 を 12 分 10 秒";
    QTest::newRow("asleep over the transit") << at_transit(5, 35) << local(2009, 4, 18, 15, 26, 0)
                                             << local(2009, 4, 18, 15, 45, 0) << "停止する恒星時 05:35 を 16 分";
    QTest::newRow("asleep over the mended target") << at_transit(22, 50, 1, 30, 3) << local(2009, 4, 19, 10, 8, 0)
                                                   << local(2009, 4, 19, 10, 40, 0) << "停止する恒星時 00:20 を";
    // Armed at 21:35, after the day's 21:30, so the missed minute is the next day's 21:30. Waking
    // at 22:00 that day gives 30 min 0 s late.
    QTest::newRow("armed after the minute, a day asleep") << at_clock_time("21:30") << local(2024, 6, 1, 21, 35, 0)
                                                          << local(2024, 6, 2, 22, 0, 0) << "21:30 を 30 分 0 秒";
}

void tst_night::missedMinuteStopsAtOnce()
{
    QFETCH(config_record, config);
    QFETCH(QDateTime, armed_at);
    QFETCH(QDateTime, woke_at);
    QFETCH(QString, late);
    // Subtracting local_offset_ms turns the row's local fields into the clock's UTC milliseconds.
    m_clock.set_utc_ms(armed_at.toMSecsSinceEpoch() - local_offset_ms + 3);
    auto w = armed_window(config);
    QVERIFY(w);
    // Two ticks before the gap, both before the stop minute, must send nothing.
    tick(*w);
    tick(*w);
    QCOMPARE(m_pty->read(50), QByteArray());

    // The clock steps, or the machine wakes: the very next tick stops.
    m_clock.set_utc_ms(woke_at.toMSecsSinceEpoch() - local_offset_ms + 3);
    // The slot is called directly, not through tick, so the clock stays at the woken time for this
    // look.
    w->Timer1_Timer();
    // read_bytes waits for the two bytes, which may arrive after the slot returns.
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(w->controller().timer_armed, 0);
    QMessageBox *report = box_saying(w.get(), QStringLiteral("遅れました"));
    QVERIFY2(report && report->text().contains(late),
             qPrintable(report ? report->text() : QStringLiteral("no report")));
    // Once only.
    for (int i = 0; i < 130; ++i)
        tick(*w);
    QCOMPARE(m_pty->read(), QByteArray());
    test_support::close_reports(w.get());
}

void tst_night::clockSetBackWaitsForTheMinute()
{
    // Armed ten minutes after 21:30, so the stop is not due on arming.
    m_clock.set_local(2024, 6, 1, 21, 40, 0, 3);
    auto w = armed_window(at_clock_time("21:30"));
    QVERIFY(w);
    tick(*w);
    // Set back over the stop minute: nothing yet ...
    m_clock.set_local(2024, 6, 1, 21, 20, 0, 3);
    w->Timer1_Timer();
    QCOMPARE(m_pty->read(50), QByteArray());
    QCOMPARE(w->controller().timer_armed, 1);
    // ... until 21:30 comes round, on the first tick of the minute, on time.
    QString before;
    // Label11 stays empty until the stop. The bound, 12:31 UTC as milliseconds of the day, is
    // treated as one minute past 21:30 local and only keeps a broken build from looping on.
    while (w->Label11->text().isEmpty() && m_clock.utc_ms() % 86400000 < (12 * 3600 + 31 * 60) * 1000LL) {
        before = w->Label12->text();
        tick(*w);
    }
    // From 21:20:00.003 in 500 ms steps, the ticks read 21:29:59.503 and then 21:30:00.003. So the
    // stop must come on the tick whose display first shows 21:30:00.
    QCOMPARE(before, QStringLiteral("21:29:59"));
    QCOMPARE(w->Label12->text(), QStringLiteral("21:30:00"));
    QCOMPARE(m_pty->read(), stop_bytes);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_night::preStopWaitEndsOnTheNextLookAfterAStep_data()
{
    QTest::addColumn<int>("step_ms");
    // A 70 s step lands far past the end of the wait.
    QTest::newRow("clock stepped a minute on") << 70000;
    // Frozen from 21:30:00.1 to 21:30:06.0: seconds 00 to 06, no look at 05.
    QTest::newRow("no look at the fifth second") << 5900;
}

void tst_night::preStopWaitEndsOnTheNextLookAfterAStep()
{
    QFETCH(int, step_ms);
    config_record c = at_clock_time("21:30");
    c.run_command = check_mark::on;
    c.command_line = command_script();
    // The first tick lands at 21:30:00.103, just inside the stop minute.
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(c);
    QVERIFY(w);
    tick(*w);  // 21:30:00.103: the command starts, the wait begins
    QVERIFY(w->stop_under_way());
    QCOMPARE(m_pty->read(100), QByteArray());
    // No tick follows. The stop must come from the wait's own look at the clock, within
    // read_bytes' 2000 ms.
    m_clock.advance_ms(step_ms);
    // The wait looks at the clock within a twentieth of a second.
    QCOMPARE(m_pty->read_bytes(2, 2000), stop_bytes);
    QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QVERIFY(!w->stop_under_way());
}

void tst_night::portIsCheckedAtStartUp_data()
{
    // The port number goes in other_port. Port 1 is the one init already linked to the terminal.
    QTest::addColumn<int>("port");     // other_port; 1 is the working adapter
    QTest::addColumn<QString>("link"); // what com<port> points at; empty: no link
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("tooltip");  // parts of Frame5's tooltip
    // PTY marks the row that uses init's link instead of making one.
    QTest::newRow("working adapter") << 1 << "PTY" << true << QStringList{"COM1 (/dev/pts/"};
    QTest::newRow("adapter unplugged") << 3 << "/dev/pavlune-unplugged" << false
                                       << QStringList{"COM3 (/dev/pavlune-unplugged)", "を開けません",
                                                      "デバイスがありません", "USB シリアルアダプター"};
    // No link: the built-in port of that number, said so.
    QTest::newRow("no link here") << 40 << "" << false
                                  << QStringList{"COM40 (/dev/ttyS39、このフォルダーに com40 はありません)"};
}

void tst_night::portIsCheckedAtStartUp()
{
    QFETCH(int, port);
    QFETCH(QString, link);
    QFETCH(bool, opens);
    QFETCH(QStringList, tooltip);
    // Only a real path gets a new link. The PTY row relies on init, and the empty row makes none.
    if (!link.isEmpty() && link != QLatin1String("PTY"))
        QVERIFY(QFile::link(link, m_dir->file(QStringLiteral("com%1").arg(port))));
    config_record c;
    c.port_choice = port_option::other_number;
    c.other_port = port;
    // The clock is set before opening, so the port check at start-up already runs on it.
    m_clock.set_local(2024, 6, 1, 20, 0, 0);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY2(w, "the window must come up whatever the port");
    // Said in the window, not in a box that must be answered first.
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QCOMPARE(w->Frame5->title(), opens ? QStringLiteral("Com Port") : QStringLiteral("Com Port ― 開けません"));
    for (const QString &part : tooltip)
        QVERIFY2(w->Frame5->toolTip().contains(part), qPrintable(w->Frame5->toolTip()));
    // Nothing reached the mount.
    QCOMPARE(m_pty->read(50), QByteArray());
}

void tst_night::armingIsRefusedWhenThePortCannotBeOpened()
{
    // com3 points at a path with no device behind it, so opening it fails.
    QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-unplugged"), m_dir->file(QStringLiteral("com3"))));
    config_record c = at_clock_time("21:30");
    c.port_choice = port_option::other_number;
    c.other_port = 3;
    m_clock.set_local(2024, 6, 1, 20, 0, 0);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    // Stopped so that no tick runs between the refused press and the checks.
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 0);
    auto reports = test_support::open_reports(w.get());
    // Exactly one report, naming the port and its device path.
    QCOMPARE(reports.size(), 1);
    for (const char *part : {"タイマーを実行できません", "COM3 (/dev/pavlune-unplugged)", "確かめてください"})
        QVERIFY2(reports[0]->text().contains(QString::fromUtf8(part)), qPrintable(reports[0]->text()));
    test_support::close_reports(w.get());

    // The adapter is plugged in: arming goes through and the warning goes.
    QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com3"))));
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 3));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 1);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    // A successful arming also clears the start-up warning in the frame title.
    QCOMPARE(w->Frame5->title(), QStringLiteral("Com Port"));
    // Arming itself writes nothing to the mount.
    QCOMPARE(m_pty->read(50), QByteArray());
}

void tst_night::portSelectedNowIsUsedAndNamed()
{
    // A second terminal. Only it may receive the stop once COM9 is chosen.
    pseudo_terminal port9;
    QVERIFY(port9.ok());
    QVERIFY(port9.link_as_port(m_dir->dir(), 9));
    m_clock.set_local(2024, 6, 1, 20, 0, 0);
    config_record c;
    c.port_choice = port_option::com1;
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    // At opening, the tooltip names COM1 and the device init linked.
    QVERIFY(w->Frame5->toolTip().startsWith(QStringLiteral("COM1 (") + m_pty->slave_name()));

    // その他の番号 9, not saved, no restart.
    QTest::mouseClick(w->Option9, Qt::LeftButton);
    w->Text9->setText(QStringLiteral("9"));
    // Typing the number alone renames the port in the tooltip, without a save or restart.
    QCOMPARE(w->Frame5->toolTip(), QStringLiteral("COM9 (%1)").arg(port9.slave_name()));
    // 追尾停止 goes out on COM9 at once. COM1's terminal must stay silent.
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(port9.read(), stop_bytes);
    QCOMPARE(m_pty->read(50), QByteArray());
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
}

void tst_night::failedStopIsTriedUntilTheAdapterIsBack()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(at_clock_time("21:30"));
    QVERIFY(w);
    // Unplugged only after the arming, so the arming succeeds and the stop is what fails.
    unplug();  // after arming
    tick(*w);       // 21:30:00.103: the stop fails
    QCOMPARE(w->retry().current(), stop_retry::state::trying);
    // A failing stop leaves the status empty instead of showing 停止中.
    QCOMPARE(w->Label11->text(), QString());
    auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QMessageBox *report = reports[0];
    // The first report counts one try and names the port and the device error.
    for (const char *part : {"21:30:00", "追尾を続けているかもしれません", "1 回", "COM1", "デバイスがありません"})
        QVERIFY2(report->text().contains(QString::fromUtf8(part)), qPrintable(report->text()));
    // The buttons stay usable while it is open.
    QVERIFY(!report->isModal());

    for (int i = 0; i < 24; ++i)  // 12 s: tries at 21:30:05 and 21:30:10
        tick(*w);
    // The same box is updated in place, not reopened: tries at :00, :05 and :10 make 3.
    QCOMPARE(test_support::open_reports(w.get()).size(), 1);
    QVERIFY2(report->text().contains(QStringLiteral("3 回")), qPrintable(report->text()));
    QCOMPARE(w->Label11->text(), QString());

    plug_in();
    QByteArray got;
    // Up to 10 ticks, 5 s, to reach the next try at 21:30:15.
    for (int i = 0; i < 10 && got.isEmpty(); ++i) {
        tick(*w);
        got = m_pty->read(20);
    }
    // The two bytes may come in two reads. Together they must be exactly one stop.
    QCOMPARE(got + m_pty->read(50), stop_bytes);  // at 21:30:15
    QCOMPARE(w->Label12->text(), QStringLiteral("21:30:15"));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(w->retry().current(), stop_retry::state::sent);
    QCOMPARE(test_support::open_reports(w.get()).size(), 1);
    QVERIFY2(report->text().contains(QStringLiteral("送れました (4 回目)")), qPrintable(report->text()));
    // 30 ticks, 15 s, after success: no further tries go out.
    for (int i = 0; i < 30; ++i)
        tick(*w);
    QCOMPARE(m_pty->read(), QByteArray());
    test_support::close_reports(w.get());
}

// A time sync steps the clock 15 minutes forward during the tries: they go
// on, every five seconds of elapsed time, and reach the adapter plugged in
// again 20 seconds later.
void tst_night::clockStepDuringTheTriesEndsNothing()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(at_clock_time("21:30"));
    QVERIFY(w);
    unplug();
    tick(*w);  // 21:30:00.103: the stop fails
    QCOMPARE(w->retry().current(), stop_retry::state::trying);
    // Eight ticks, 4 s after the failed try.
    for (int i = 0; i < 8; ++i)
        tick(*w);
    // Only the wall clock jumps. The elapsed clock the tries are spaced on is untouched.
    m_clock.set_utc_ms(m_clock.utc_ms() + 15 * 60 * 1000);  // the wall clock alone
    for (int i = 0; i < 40; ++i)  // 20 s
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::trying);
    // 24 s of elapsed time after the first try gives tries at 0, 5, 10, 15 and 20 s, which is 5.
    QCOMPARE(w->retry().tries(), 5);
    plug_in();
    QByteArray got;
    // Up to 12 ticks, 6 s, to reach the try due at 25 s.
    for (int i = 0; i < 12 && got.isEmpty(); ++i) {
        tick(*w);
        got = m_pty->read(20);
    }
    QCOMPARE(got + m_pty->read(50), stop_bytes);
    QCOMPARE(w->retry().current(), stop_retry::state::sent);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    test_support::close_reports(w.get());
}

void tst_night::failedStopIsTriedForTenMinutes()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(at_clock_time("21:30"));
    QVERIFY(w);
    unplug();
    tick(*w);
    // Closed by the user: the tries go on, and the end is shown again.
    test_support::close_reports(w.get());
    // Ticks until the minute past the hour reaches 41, about eleven minutes after the first failed
    // try.
    while (m_clock.utc_ms() % 3600000 < (30 * 60 + 11 * 60) * 1000LL)  // to 21:41
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::given_up);
    // One try every 5 s over 10 minutes is 600 / 5 = 120, plus the first, which makes 121.
    QCOMPARE(w->retry().tries(), 121);
    auto reports = test_support::open_reports(w.get());
    // Although the user closed the first report, the give-up report is shown.
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("10 分間 (121 回)")), qPrintable(reports[0]->text()));
    QCOMPARE(w->Label11->text(), QString());
    test_support::close_reports(w.get());
}

void tst_night::triesEndWhenTheUserTakesOver_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("sent");  // by the press
    QTest::addColumn<QString>("status");
    QTest::newRow("追尾停止") << "Command1" << stop_bytes << "停止中";
    QTest::newRow("追尾開始") << "Command2" << start_bytes << "追尾中";
    // タイマー実行 sends nothing and leaves the status empty.
    QTest::newRow("タイマー実行") << "Command3" << QByteArray() << "";
}

void tst_night::triesEndWhenTheUserTakesOver()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, sent);
    QFETCH(QString, status);
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(at_clock_time("21:30"));
    QVERIFY(w);
    unplug();
    tick(*w);
    QVERIFY(w->retry().active());
    // Plugged back in before the press, so the press's own send reaches the terminal and a further
    // try would show too.
    plug_in();
    w->Text3->setText(QStringLiteral("22:00"));  // for the next arming
    auto *pressed = w->findChild<QPushButton *>(button);
    // Read before the click, because pressing タイマー実行 changes its text to タイマー実行中, and the report
    // quotes the pressed caption.
    const QString caption = pressed->text();
    QTest::mouseClick(pressed, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(m_pty->read(), sent);
    QCOMPARE(w->retry().current(), stop_retry::state::ended_by_user);
    QMessageBox *report = box_saying(w.get(), QStringLiteral("送り直しをやめました"));
    QVERIFY(report && report->text().contains(QStringLiteral("「%1」").arg(caption)));
    // 15 s of ticks covers three retry intervals, in which nothing more may be sent.
    for (int i = 0; i < 30; ++i)
        tick(*w);
    QCOMPARE(m_pty->read(), QByteArray());  // no more tries
    QCOMPARE(w->Label11->text(), status);
    test_support::close_reports(w.get());
}

void tst_night::armingIsOneStep_data()
{
    // What the user does while the mount is tried for the arming (a
    // second on a mount that answers nothing), and whether the night
    // ends armed.
    QTest::addColumn<QString>("during");
    QTest::addColumn<bool>("armed");
    QTest::newRow("a second press: ignored") << "press" << true;
    QTest::newRow("a new stop time typed and saved: locked") << "type" << true;
    QTest::newRow("Com2 chosen: locked") << "port" << true;
    QTest::newRow("closed, then kept open: armed as asked") << "close no" << true;
    QTest::newRow("closed, then ended: nothing armed, nothing left") << "close yes" << false;
    QTest::newRow("asked to end from outside: nothing armed, nothing left") << "end" << false;
}

void tst_night::armingIsOneStep()
{
    QFETCH(QString, during);
    QFETCH(bool, armed);
    // Held for the whole test, so that count_with can count the log lines written while it lives.
    const test_support::kept_lines::keeping lines_kept;
    // Seven minutes before 12:47, so the arming can go through on this clock.
    m_clock.set_local(2024, 6, 1, 12, 40, 0);
    auto w = test_support::open_window(at_clock_time("12:47"), m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    w->set_elapsed_clock(m_clock.elapsed_source());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    // At once: the button says so, and nothing can be changed or pressed.
    QVERIFY(w->arming_unanswered());
    // The arming is still unanswered right after the press, and the button shows it.
    QCOMPARE(w->Command3->text(), QStringLiteral("確認中…"));
    for (QWidget *locked : std::initializer_list<QWidget *>{w->Text3, w->Command4, w->Option7, w->Command1, w->Command2})
        QVERIFY2(!locked->isEnabled(), qPrintable(locked->objectName()));

    // Looked up again on each call, because the box may close between uses.
    auto question = [&] { return box_saying(w.get(), QStringLiteral("終了すると自動停止は行われません")); };
    if (during == QLatin1String("press")) {
        QTest::mouseClick(w->Command3, Qt::LeftButton);
    } else if (during == QLatin1String("type")) {
        QTest::keyClicks(w->Text3, QStringLiteral("9"));
        QTest::mouseClick(w->Command4, Qt::LeftButton);
        // Calls the slot directly, as a press that gets past the disabled button would, to show
        // the edit is still refused.
        w->Command4_Click();  // even a press the disabled button let through
    } else if (during == QLatin1String("port")) {
        QTest::mouseClick(w->Option7, Qt::LeftButton);
    } else if (during.startsWith(QLatin1String("close"))) {
        // The close is refused while the arming is pending, and the end-without-stop question is
        // shown instead.
        QVERIFY(!w->close());
        QVERIFY(question());
        (during == QLatin1String("close yes") ? question()->button(QMessageBox::Yes) : question()->button(QMessageBox::No))->click();
    } else if (during == QLatin1String("end")) {
        // Ends from outside, as a termination signal does in signalsEndTheProgramInOrder.
        w->end_on_request();
    }
    test_support::await_arming(*w);
    QVERIFY(!w->arming_unanswered());
    QCOMPARE(w->controller().timer_armed, armed ? 1 : 0);
    // Read for both outcomes. A night that ended while arming must leave no file behind.
    const night_file_read kept = read_night_file(m_dir->dir());
    if (armed) {
        // Armed with what the boxes held at the press, in the window, the
        // record and the countdown alike.
        QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
        QVERIFY(kept.ok());
        // The file, the core config, the forecast's stop instant and the saved settings must all
        // hold 12:47 as typed before the press. The 9 typed during the wait must be in none of
        // them.
        QCOMPARE(kept.night.config.stop_time, QStringLiteral("12:47"));
        QCOMPARE(kept.night.config.port_choice, port_option::com1);
        QCOMPARE(w->core()->config().stop_time, QStringLiteral("12:47"));
        QCOMPARE(reading_at(w->core()->forecast()->stop_utc_ms).time_text, QStringLiteral("12:47:00"));
        QCOMPARE(read_settings(m_dir->dir()).record.stop_time, QStringLiteral("12:47"));
        // Exactly one タイマー実行 line is logged for the arming.
        QCOMPARE(test_support::kept_lines::count_with({QStringLiteral("タイマー実行: ")}), 1);
        QVERIFY(w->Command3->isEnabled() && w->Command1->isEnabled() && !w->Text3->isEnabled());
        QVERIFY(w->isVisible());
    } else {
        QVERIFY(!kept.found);
        QTRY_VERIFY(!w->isVisible());
        // An ended arming logs one line that still says 確認中.
        QCOMPARE(test_support::kept_lines::count_with({QStringLiteral("確認中")}), 1);
    }
    QCOMPARE(m_pty->read(50), QByteArray());
}

void tst_night::closingWhileArmedAsks()
{
    m_clock.set_local(2024, 6, 1, 21, 0, 0);
    auto w = armed_window(at_clock_time("21:30"));
    QVERIFY(w);
    // close returns false because the window refuses to close while armed, and asks instead.
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    auto question = [&] { return box_saying(w.get(), QStringLiteral("終了すると自動停止は行われません")); };
    QVERIFY(question());
    // The default answer keeps the night armed.
    QCOMPARE(question()->defaultButton(), question()->button(QMessageBox::No));
    // The window goes on while the question is open.
    tick(*w);
    // One 500 ms tick from 21:00:00.000 reads 21:00:00.500, so the clock display still advances
    // while the question is open.
    QCOMPARE(w->Label12->text(), QStringLiteral("21:00:00"));
    // Return takes the default button, No.
    QTest::keyClick(question(), Qt::Key_Return);  // the default: No
    QTRY_VERIFY(!question());
    QVERIFY(w->isVisible());
    QCOMPARE(w->controller().timer_armed, 1);

    QVERIFY(!w->close());
    // A second close while the question is open does not open another box.
    QVERIFY(!w->close());  // asked once, not twice
    QCOMPARE(test_support::open_reports(w.get()).size(), 1);
    question()->button(QMessageBox::Yes)->click();
    QTRY_VERIFY(!w->isVisible());
    QCOMPARE(w->controller().timer_armed, 0);
    // Yes ends the program with the timer disarmed and nothing sent.
    QCOMPARE(m_pty->read(50), QByteArray());  // ended without a stop
}

void tst_night::closingDuringTheWaitFinishesTheStop_data()
{
    QTest::addColumn<bool>("adapter");
    QTest::newRow("the stop goes through: then it ends") << true;
    QTest::newRow("the stop fails: it stays, trying") << false;
}

void tst_night::closingDuringTheWaitFinishesTheStop()
{
    QFETCH(bool, adapter);
    config_record c = at_clock_time("21:30");
    c.run_command = check_mark::on;
    c.command_line = command_script();
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(c);
    QVERIFY(w);
    tick(*w);
    QVERIFY(w->stop_under_way());
    // Unplugged after the wait has begun, so only the stop's send fails.
    if (!adapter)
        unplug();
    // Closing during the wait is held back without a question, and the close happens once the stop
    // is done.
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    QVERIFY(test_support::open_reports(w.get()).isEmpty());  // nothing to answer
    // Five seconds on the test clock ends the wait, which looks at the clock on its own timer.
    m_clock.advance_ms(5000);
    if (adapter) {
        QCOMPARE(m_pty->read_bytes(2), stop_bytes);
        QTRY_VERIFY(!w->isVisible());
        QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
        return;
    }
    QTRY_VERIFY(w->retry().active());
    // Gives a pending close time to happen. The window must still be open because tries are
    // running.
    QTest::qWait(100);
    QVERIFY(w->isVisible());
    QVERIFY(box_saying(w.get(), QStringLiteral("追尾を続けているかもしれません")));
    // Closing now asks, as the tries would end.
    QVERIFY(!w->close());
    QVERIFY(box_saying(w.get(), QStringLiteral("送り直しもやめます")));
    test_support::close_reports(w.get());
}

void tst_night::signalsEndTheProgramInOrder_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<QString>("when");
    QTest::newRow("SIGTERM while armed") << int(SIGTERM) << "armed";
    QTest::newRow("SIGINT during the pre-stop wait") << int(SIGINT) << "waiting";
    QTest::newRow("SIGHUP during the wait, the stop failing") << int(SIGHUP) << "failing";
}

void tst_night::signalsEndTheProgramInOrder()
{
    QFETCH(int, signal_number);
    QFETCH(QString, when);
    // Catches the termination signals for as long as this object lives. The connect below routes
    // them to end_on_request.
    termination_signals ending;
    config_record c = at_clock_time("21:30");
    c.run_command = check_mark::on;
    c.command_line = command_script();
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(c);
    QVERIFY(w);
    connect(&ending, &termination_signals::received, w.get(), &Form1::end_on_request);
    if (when != QLatin1String("armed")) {
        tick(*w);
        QVERIFY(w->stop_under_way());
    }
    if (when == QLatin1String("failing"))
        unplug();

    // Sends the signal to this process. The qWait after it lets the event loop deliver it.
    QCOMPARE(::raise(signal_number), 0);
    QTest::qWait(100);
    if (when == QLatin1String("armed")) {
        // The user asked to end: no stop, no question.
        QTRY_VERIFY(!w->isVisible());
        QCOMPARE(w->controller().timer_armed, 0);
        QCOMPARE(m_pty->read(50), QByteArray());
        return;
    }
    // During the wait, the window must not end before the stop has been tried.
    QVERIFY2(w->isVisible(), "ended before the stop was sent");
    m_clock.advance_ms(5000);
    if (when == QLatin1String("waiting"))
        QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_VERIFY(!w->isVisible());
    // A failed stop still ends the program after a signal, unlike the user's close in
    // closingDuringTheWaitFinishesTheStop. The status then stays empty.
    QCOMPARE(w->Label11->text(), when == QLatin1String("waiting") ? QStringLiteral("停止中") : QString());
}

// A safety command that says it rains: the window shows the sky's state
// and reason while armed, and the night ends once the delay typed in the
// window (not the file's) has passed on the night's monotonic clock.
void tst_night::unsafeSkyShownAndEndsAtTheWindowsDelay()
{
    const QString check = m_dir->file(QStringLiteral("rain"));
    // The check prints its reason and exits 1, which the window reads as an unsafe sky with that
    // reason.
    QVERIFY(test_support::write_script(check, "echo '雨を検出'\nexit 1\n"));
    // The stop minute is far off, so only the sky can end this night.
    config_record c = at_clock_time("23:59");
    c.safety_command = check;
    c.safety_every_s = 1;
    // The file's delay of 600 s is what the window shows. The test types 3 over it.
    c.unsafe_delay_s = 600;
    m_clock.set_utc_ms(local(2024, 6, 1, 21, 0, 0).toMSecsSinceEpoch() - local_offset_ms + 3);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    w->set_elapsed_clock(m_clock.elapsed_source());
    // Before the night, the row says the sky is watched only while armed.
    QVERIFY(w->Label26->isVisibleTo(w.get()) && w->Text15->isVisibleTo(w.get()));
    QCOMPARE(w->Label26->text(), QStringLiteral("空: 不明 (監視はタイマー実行中)"));
    QCOMPARE(w->Text15->text(), QStringLiteral("600"));
    w->Text15->setText(QStringLiteral("3"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 1);
    // The delay box is locked once armed.
    QVERIFY(!w->Text15->isEnabled());
    // The first reading comes from the real command, so this waits up to 10 s of real time.
    QTRY_VERIFY_WITH_TIMEOUT(w->Label26->text().startsWith(QStringLiteral("空: 危険 雨を検出")), 10000);
    // Short of the delay: nothing is sent, however many readings come.
    for (int i = 0; i < 5; ++i)
        tick(*w);
    QCOMPARE(m_pty->read(50), QByteArray());
    QVERIFY2(w->Label26->text().contains(QStringLiteral("秒で停止")), qPrintable(w->Label26->text()));
    // 1000 ms more makes 3.5 s, past the delay, and the stop goes out on this tick.
    tick(*w, 1000);
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(w->controller().timer_armed, 0);
    // Once: the sky stays unsafe, nothing more is sent, and the window
    // shows the monitor ended with the night.
    for (int i = 0; i < 10; ++i)
        tick(*w);
    QCOMPARE(m_pty->read(200), QByteArray());
    // Once the night has ended, the row goes back to the text it had before arming.
    QCOMPARE(w->Label26->text(), QStringLiteral("空: 不明 (監視はタイマー実行中)"));
    test_support::close_reports(w.get());
}

QTEST_MAIN(tst_night)
#include "tst_night.moc"
