// The serial link and the two tracking buttons, on a real pseudo-terminal,
// and the mount simulator. (Ports that cannot be used are with the fault
// tests.)
#include "mount/mount_link.h"
#include "mount/serial_link.h"
#include "settings/settings_file.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QMessageBox>
#include <QScopeGuard>

#include <atomic>

#include <sched.h>
#include <sys/mount.h>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

// Wedges the adapter: fills the line until it takes no more bytes, as when
// nobody reads the other end.
bool fill_line(const pseudo_terminal &pty)
{
    const int filler = ::open(pty.slave_name().toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (filler < 0)
        return false;
    // Large blocks first, then single bytes, until not one more fits. The
    // kernel moves bytes on to the other end's buffer a little later, so
    // the filling goes on until the line has taken nothing for a while.
    QElapsedTimer quiet;
    quiet.start();
    bool full = true;
    while (full && quiet.elapsed() < 200) {
        for (int size : {4096, 1}) {
            const QByteArray block(size, 'x');
            while (::write(filler, block.constData(), block.size()) > 0)
                quiet.restart();
            full = full && errno == EAGAIN;
        }
        QThread::msleep(10);
    }
    ::close(filler);
    return full;
}

// How many of this process's descriptors are open on device.
int opened_on(const QString &device)
{
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        n += fd.symLinkTarget() == device;
    return n;
}

// How many of this process's threads have this name.
int threads_named(const QByteArray &name)
{
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.absoluteFilePath(task + QStringLiteral("/comm")));
        n += comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name;
    }
    return n;
}

}  // namespace

class tst_mount : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void portNumber_data();
    void portNumber();
    void deviceOfAPortNumber();
    void buttonsSendTheirCommands();
    void portIsFreeBetweenCommands();
    void simulatorPrintsWhatWasSent();
    void wedgedDeviceNeverStopsTheWindow();
    void jobsBehindAWedgedSendWaitTheirTurn();
    void linkEndsWhileASendIsWedged();
    void heldPortIsLetGo_data();
    void heldPortIsLetGo();
    void vanishedLinkIsNeverReplacedByTheBuiltInPort();
    void goneLinkIsSaidOnce_data();
    void goneLinkIsSaidOnce();
    void portChosenByItsStableName();
    void checkTakesItsTurnAfterTheSend_data();
    void checkTakesItsTurnAfterTheSend();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<Form1> window_on_port(int port_choice, double other_port);
};

void tst_mount::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_clock.set_local(2024, 6, 1, 22, 0, 0);
}

void tst_mount::cleanup()
{
    m_dir.reset();
}

std::unique_ptr<Form1> tst_mount::window_on_port(int port_choice, double other_port)
{
    config_record c;
    c.port_choice = port_option(port_choice);
    c.other_port = other_port;
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    if (w)
        w->Timer1->stop();
    return w;
}

void tst_mount::portNumber_data()
{
    QTest::addColumn<int>("port_choice");
    QTest::addColumn<double>("other_port");
    QTest::addColumn<double>("port");
    QTest::newRow("Com1 ignores the other number") << 1 << 7.0 << 1.0;
    QTest::newRow("Com2") << 2 << 7.0 << 2.0;
    QTest::newRow("other number") << 4 << 3.0 << 3.0;
    QTest::newRow("choice 3 from the file means port 3") << 3 << 9.0 << 3.0;
    QTest::newRow("2.5 rounds to even 2") << 4 << 2.5 << 2.0;
    QTest::newRow("3.5 rounds to even 4") << 4 << 3.5 << 4.0;
    QTest::newRow("2.6 rounds up") << 4 << 2.6 << 3.0;
}

void tst_mount::portNumber()
{
    QFETCH(int, port_choice);
    QFETCH(double, other_port);
    QFETCH(double, port);
    mount_link link;
    config_record c;
    c.port_choice = port_option(port_choice);
    c.other_port = other_port;
    link.open_mount_port(c);
    QCOMPARE(link.port_number(), port);
}

void tst_mount::deviceOfAPortNumber()
{
    mount_link link;
    config_record c;
    c.port_choice = port_option::other_number;
    c.other_port = 3;
    link.open_mount_port(c);
    QCOMPARE(link.device(), QStringLiteral("/dev/ttyS2"));
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), QStringLiteral("com3")));
    QCOMPARE(link.device(), QStringLiteral("/dev/null"));
    c.other_port = 40000;
    link.open_mount_port(c);
    QCOMPARE(link.device(), QString());
}

void tst_mount::buttonsSendTheirCommands()
{
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 3));
    auto w = window_on_port(4, 3);
    QVERIFY(w);
    QVERIFY(w->Label11->text().isEmpty());

    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(pty.read(), QByteArray("\x54\x00", 2));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));

    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(pty.read(), QByteArray("\x54\x02", 2));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));

    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(pty.read(), QByteArray("\x54\x00\x54\x00", 4));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_mount::portIsFreeBetweenCommands()
{
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 1));
    auto w = window_on_port(1, 3);
    QVERIFY(w);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(pty.read(), QByteArray("\x54\x02", 2));

    // Another program takes the port (with its lock) and lets it go again.
    QSerialPort other;
    other.setPortName(pty.slave_name());
    QVERIFY2(other.open(QIODevice::ReadWrite), qPrintable(other.errorString()));
    other.close();

    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(pty.read(), QByteArray("\x54\x00", 2));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
}

void tst_mount::simulatorPrintsWhatWasSent()
{
    QProcess sim;
    sim.setWorkingDirectory(m_dir->path());
    sim.start(QStringLiteral(PAVLUNE_MOUNT_SIM), {QStringLiteral("5")});
    QVERIFY(sim.waitForStarted());
    QTRY_VERIFY(QFileInfo(QStringLiteral("com5")).isSymLink());
    QTRY_VERIFY(sim.canReadLine());
    sim.readLine();  // the line naming the port

    auto w = window_on_port(4, 5);
    QVERIFY(w);
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).count('\n') >= 2, 3000);
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QVERIFY2(lines[0].endsWith("T 00 tracking off"), lines[0].constData());
    QVERIFY2(lines[1].endsWith("T 02 tracking on"), lines[1].constData());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ")).match(QString::fromLatin1(lines[0])).hasMatch(),
             lines[0].constData());

    // A second simulator will not take over a live link, nor a plain file.
    QProcess second;
    second.setWorkingDirectory(m_dir->path());
    second.start(QStringLiteral(PAVLUNE_MOUNT_SIM), {QStringLiteral("5")});
    QVERIFY(second.waitForFinished());
    QCOMPARE(second.exitCode(), 1);

    sim.terminate();  // as Ctrl-C: the link goes with it
    QVERIFY(sim.waitForFinished());
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!QFileInfo(QStringLiteral("com5")).isSymLink());
}

void tst_mount::wedgedDeviceNeverStopsTheWindow()
{
    // An adapter that takes no more bytes: the line's buffer is full and
    // nobody reads the other end.
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 2));
    // The window starts while the adapter still works (it tries the port
    // at start-up); then the adapter wedges.
    auto w = window_on_port(2, 3);
    QVERIFY(w);
    QVERIFY(fill_line(pty));

    w->Label11->setText(QStringLiteral("追尾中"));
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    QVERIFY(w->sending());

    // The window's thread goes on while the send waits on the device.
    int beats_while_sending = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] { beats_while_sending += w->sending(); });
    heartbeat.start(10);

    // It gives up within its time limit and says so; the status stays.
    QVERIFY(test_support::settle(*w, 15000));
    QVERIFY2(beats_while_sending >= 5, qPrintable(QString::number(beats_while_sending)));
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("COM2")) && reports[0]->text().contains(QStringLiteral("2 秒以内")),
             qPrintable(reports[0]->text()));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
    test_support::close_reports(w.get());
}

// Jobs given while a send waits on a device that takes no bytes wait their
// turn behind it, each on the port it was given with: they run and are
// reported in the order given, once it has given up.
void tst_mount::jobsBehindAWedgedSendWaitTheirTurn()
{
    pseudo_terminal wedged, working;
    QVERIFY(wedged.ok() && working.ok());
    QVERIFY(wedged.link_as_port(m_dir->dir(), 1));
    QVERIFY(working.link_as_port(m_dir->dir(), 2));
    QVERIFY(fill_line(wedged));
    serial_link link;
    // Each reading of this clock is one later than the last: the moments
    // the sends report say in which order they were done.
    auto readings = std::make_shared<std::atomic<qint64>>(0);
    link.set_clock([readings] { return ++*readings; });
    config_record c;
    c.port_choice = port_option::com1;
    link.open_mount_port(c);
    QStringList heard;
    std::vector<qint64> sent_at;
    connect(&link, &tracking_link::sent, [&](quint8 mode, const QString &failure, qint64 at) {
        heard << QStringLiteral("sent %1 %2").arg(mode).arg(failure.isEmpty() ? QStringLiteral("ok") : QStringLiteral("failed"));
        sent_at.push_back(at);
    });
    connect(&link, &tracking_link::checked, [&](const QString &problem, const QString &) {
        heard << QStringLiteral("checked %1").arg(problem.isEmpty() ? QStringLiteral("ok") : problem);
    });

    link.send(tracking_off);
    c.port_choice = port_option::com2;
    link.open_mount_port(c);
    link.send(tracking_on);
    link.begin_check(false);
    link.send(tracking_off);
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 4, 15000);
    QCOMPARE(heard, QStringList({QStringLiteral("sent 0 failed"), QStringLiteral("sent 2 ok"), QStringLiteral("checked ok"),
                                 QStringLiteral("sent 0 ok")}));
    QVERIFY2(sent_at[0] < sent_at[1] && sent_at[1] < sent_at[2],
             qPrintable(QStringLiteral("%1 %2 %3").arg(sent_at[0]).arg(sent_at[1]).arg(sent_at[2])));
    QCOMPARE(working.read(), QByteArray("T\x02T\x00", 4));
}

// The link ends while its send waits on a device that takes no bytes and
// more jobs wait behind it: the send ends within its own limit, the jobs
// not begun are dropped (nothing reaches the port they were given), and
// the link's sender thread is gone with it.
void tst_mount::linkEndsWhileASendIsWedged()
{
    pseudo_terminal wedged, working;
    QVERIFY(wedged.ok() && working.ok());
    QVERIFY(wedged.link_as_port(m_dir->dir(), 1));
    QVERIFY(working.link_as_port(m_dir->dir(), 2));
    QVERIFY(fill_line(wedged));
    const int before = threads_named("serial sender");
    const int fixture_opened = opened_on(wedged.slave_name());
    auto link = std::make_unique<serial_link>();
    config_record c;
    c.port_choice = port_option::com1;
    link->open_mount_port(c);
    link->send(tracking_off);
    c.port_choice = port_option::com2;
    link->open_mount_port(c);
    link->begin_check(false);
    link->send(tracking_on);
    // The send has the port open and waits on the line; the sender thread
    // named itself before it began.
    QTRY_COMPARE(opened_on(wedged.slave_name()), fixture_opened + 1);
    QCOMPARE(threads_named("serial sender"), before + 1);

    QElapsedTimer ending;
    ending.start();
    link.reset();
    qInfo("the link ended %lld ms after it was asked to (the send's limit is %d ms)",
          static_cast<long long>(ending.elapsed()), mount_link::send_limit_ms);
    QCOMPARE(opened_on(wedged.slave_name()), fixture_opened);
    QCOMPARE(working.read(), QByteArray());
    // Joined: the thread's last instructions may still be under way a moment.
    QTRY_COMPARE(threads_named("serial sender"), before);
}

void tst_mount::heldPortIsLetGo_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("the next send runs on it") << "send";
    QTest::newRow("a check closes it first") << "check";
    QTest::newRow("let go of") << "let go";
    QTest::newRow("no job comes") << "nothing";
}

// The port held open for the stop: the next job runs, on it or once it is
// closed, and it is closed after; let go of, or left without a job past
// its limit, it is closed, and the next send opens the port anew.
void tst_mount::heldPortIsLetGo()
{
    QFETCH(QString, then);
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 1));
    const int fixture_opened = opened_on(pty.slave_name());
    serial_link link;
    config_record c;
    c.port_choice = port_option::com1;
    link.open_mount_port(c);
    QStringList heard;
    connect(&link, &tracking_link::sent, [&](quint8 mode, const QString &failure) {
        heard << QStringLiteral("sent %1 %2").arg(mode).arg(failure.isEmpty() ? QStringLiteral("ok") : failure);
    });
    connect(&link, &tracking_link::checked, [&](const QString &problem) {
        heard << QStringLiteral("checked %1").arg(problem.isEmpty() ? QStringLiteral("ok") : problem);
    });

    link.hold_port();
    QTRY_COMPARE(opened_on(pty.slave_name()), fixture_opened + 1);
    QStringList expected;
    if (then == QLatin1String("send")) {
        link.send(tracking_off);
        expected << QStringLiteral("sent 0 ok");
    } else if (then == QLatin1String("check")) {
        link.begin_check(false);
        expected << QStringLiteral("checked ok");
    } else if (then == QLatin1String("let go")) {
        link.let_go_of_port();
    }
    QTRY_COMPARE_WITH_TIMEOUT(opened_on(pty.slave_name()), fixture_opened, 10000);
    QTRY_COMPARE(heard, expected);
    QCOMPARE(pty.read(), then == QLatin1String("send") ? QByteArray("T\x00", 2) : QByteArray());

    // The port is the link's own again for the next command.
    link.send(tracking_on);
    expected << QStringLiteral("sent 2 ok");
    QTRY_COMPARE(heard, expected);
    QCOMPARE(pty.read(), QByteArray("T\x02", 2));
    QCOMPARE(opened_on(pty.slave_name()), fixture_opened);
}

// com1 pointed at the mount and went away before the stop (a bridge that
// ended, an adapter whose by-id link udev removed). A decoy terminal stands
// in /dev/ttyS0's place, bound there in a mount namespace of this process
// alone: nothing may reach it. The automatic stop fails, is tried again and
// reaches the mount once the link is back; a press fails likewise. A port
// number that never had a link in this run still means the built-in port.
void tst_mount::vanishedLinkIsNeverReplacedByTheBuiltInPort()
{
    if (!QFileInfo::exists(QStringLiteral("/dev/ttyS0")))
        QSKIP("no /dev/ttyS0 on this machine to put a decoy in place of");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        QSKIP("no private mount namespace here (it needs root): the decoy cannot stand in for /dev/ttyS0");
    // The serial port's lock files, of this namespace alone: a program
    // elsewhere on the machine that opens the real /dev/ttyS0 at the same
    // moment (another test's window at its start) holds LCK..ttyS0 there,
    // and the decoy's opening would be refused as a port in use.
    if (::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
        QSKIP("no private /run/lock here: the decoy's lock file would be the machine's");
    pseudo_terminal decoy;
    pseudo_terminal mount_pty;
    QVERIFY(decoy.ok() && mount_pty.ok());
    if (::mount(QFile::encodeName(decoy.slave_name()).constData(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0)
        QSKIP("the decoy cannot be bound over /dev/ttyS0 here");
    auto unbind = qScopeGuard([] { ::umount2("/dev/ttyS0", MNT_DETACH); });
    // Something written to /dev/ttyS0 shows on the decoy.
    mount_link builtin;
    config_record port1;
    builtin.open_mount_port(port1);
    QCOMPARE(builtin.send_tracking(tracking_on), QString());
    QCOMPARE(decoy.read_bytes(2), QByteArray("\x54\x02", 2));

    QVERIFY(mount_pty.link_as_port(m_dir->dir(), 1));
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 3);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    w->set_elapsed_clock(m_clock.elapsed_source());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));

    const QString com1 = m_dir->file(QStringLiteral("com1"));
    const QString vanished = QStringLiteral("com1 のリンクがなくなりました");
    QVERIFY(QFile::remove(com1));
    m_clock.advance_ms(1000);
    w->Timer1_Timer();
    QVERIFY(test_support::settle(*w));
    QCOMPARE(decoy.read(), QByteArray());
    QCOMPARE(mount_pty.read(), QByteArray());
    QVERIFY(w->Label11->text() != QStringLiteral("停止中"));
    QVERIFY2(w->windowTitle().contains(QStringLiteral("自動停止できず")), qPrintable(w->windowTitle()));
    QList<QMessageBox *> reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(vanished), qPrintable(reports[0]->text()));

    // Tried again while the link is gone, then once it is back.
    m_clock.advance_ms(5000);
    w->Timer1_Timer();
    QVERIFY(test_support::settle(*w));
    QCOMPARE(decoy.read(), QByteArray());
    QVERIFY(mount_pty.link_as_port(m_dir->dir(), 1));
    m_clock.advance_ms(5000);
    w->Timer1_Timer();
    QVERIFY(test_support::settle(*w));
    QCOMPARE(mount_pty.read_bytes(2), QByteArray("\x54\x00", 2));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    test_support::close_reports(w.get());

    // A press while the link is gone: refused the same way, nothing sent.
    QVERIFY(QFile::remove(com1));
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    QCOMPARE(decoy.read(), QByteArray());
    reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(vanished), qPrintable(reports[0]->text()));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    // Arming is refused while it is gone.
    test_support::close_reports(w.get());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    w.reset();

    // A folder where com1 never was: the built-in port, said as such.
    test_support::work_folder other;
    mount_link fresh;
    fresh.open_mount_port(port1);
    QVERIFY(fresh.built_in_port());
    QVERIFY2(fresh.description().contains(QStringLiteral("このフォルダーに com1 はありません")), qPrintable(fresh.description()));
    QCOMPARE(fresh.send_tracking(tracking_off), QString());
    QCOMPARE(decoy.read_bytes(2), QByteArray("\x54\x00", 2));
}

// The comN link gone while the port is chosen: the look while armed (the
// Com Port tooltip and the log) and the check at arming name the port and
// what became of its link once, with what to do.
void tst_mount::goneLinkIsSaidOnce_data()
{
    QTest::addColumn<bool>("armed_look");
    QTest::addColumn<QString>("expected");
    const QString reason = QStringLiteral("com1 のリンクがなくなりました。アダプターを差し直すか、リンクを作り直してください。");
    QTest::newRow("the look while armed") << true << QStringLiteral("ポート COM1: ") + reason;
    QTest::newRow("the check at arming") << false << QStringLiteral("ポート COM1 を開けません: ") + reason;
}

void tst_mount::goneLinkIsSaidOnce()
{
    QFETCH(bool, armed_look);
    QFETCH(QString, expected);
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 1));
    serial_link link;
    config_record c;
    c.port_choice = port_option::com1;
    link.open_mount_port(c);
    QCOMPARE(armed_look ? link.device_missing() : link.check(), QString());
    QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
    const QString said = armed_look ? link.device_missing() : link.check();
    QCOMPARE(said, expected);
    QCOMPARE(said.count(QStringLiteral("なくなりました")), 1);
}

// A USB adapter chosen by the name that stays the same between pluggings
// (here a link in the test's folder, as udev makes one in
// /dev/serial/by-id): commands reach it, the name is kept on a line of its
// own while the Com choice keeps its value, and while armed its going and
// coming back are said in the window without the port being opened.
void tst_mount::portChosenByItsStableName()
{
    pseudo_terminal adapter;
    QVERIFY(adapter.ok());
    const QString name = m_dir->file(QStringLiteral("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));
    QVERIFY(QFile::link(adapter.slave_name(), name));
    config_record c;
    c.port_choice = port_option::com2;
    c.serial_device = name;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("23:30");
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    QVERIFY(w->Option10->isChecked());
    QVERIFY(!w->Option6->isChecked() && !w->Option7->isChecked() && !w->Option9->isChecked());
    QCOMPARE(w->Combo2->currentData().toString(), name);
    QCOMPARE(w->link()->description(), QStringLiteral("%1 (%2)").arg(name, adapter.slave_name()));

    QTest::mouseClick(w->Command1, Qt::LeftButton);
    // The press has had its second for the mount's "#" and let the port go.
    QVERIFY(test_support::settle(*w));
    QCOMPARE(adapter.read_bytes(2), QByteArray("\x54\x00", 2));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));

    // Saved: the Com choice as it was on line 8, the name on line 19.
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QFile file(m_dir->file(settings_file_name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    QCOMPARE(lines.size(), 20);  // nineteen lines, each ended
    QCOMPARE(lines[7], QByteArray("2\r"));
    QCOMPARE(lines[16], QByteArray("\r"));  // no object by name
    QCOMPARE(lines[17], QByteArray("\r"));  // of date
    QCOMPARE(lines[18], name.toUtf8() + '\r');
    QCOMPARE(read_settings(m_dir->dir()).record.serial_device, name);

    // Armed, the adapter pulled out: the window says so within a few
    // seconds, and again when it is back.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QVERIFY(w->controller().timer_armed);
    QVERIFY(QFile::remove(name));
    QTRY_COMPARE_WITH_TIMEOUT(w->Frame5->title(), QStringLiteral("Com Port ― 見つかりません"), 10000);
    QVERIFY2(w->Frame5->toolTip().startsWith(QStringLiteral("ポート %1 が見当たりません。").arg(name)),
             qPrintable(w->Frame5->toolTip()));
    QVERIFY(QFile::link(adapter.slave_name(), name));
    QTRY_COMPARE_WITH_TIMEOUT(w->Frame5->title(), QStringLiteral("Com Port"), 10000);
    QCOMPARE(adapter.read(), QByteArray());  // the looks sent nothing
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);

    // Back to the Com number: the file is eleven lines again.
    QTest::mouseClick(w->Option7, Qt::LeftButton);
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count("\r\n"), 11);
}

void tst_mount::checkTakesItsTurnAfterTheSend_data()
{
    QTest::addColumn<bool>("by_hand");
    QTest::addColumn<bool>("answering");
    // A press listens for the mount's '#', and the answering mount here
    // answers 300 ms late: the command holds the port when the check comes.
    QTest::newRow("after a press, mount answers") << true << true;
    QTest::newRow("after a press, mount answers nothing") << true << false;
    QTest::newRow("after the automatic stop, mount answers") << false << true;
    QTest::newRow("after the automatic stop, mount answers nothing") << false << false;
}

void tst_mount::checkTakesItsTurnAfterTheSend()
{
    QFETCH(bool, by_hand);
    QFETCH(bool, answering);
    QProcess sim;
    pseudo_terminal pty;
    if (answering) {
        sim.setWorkingDirectory(m_dir->path());
        sim.start(QStringLiteral(PAVLUNE_MOUNT_SIM), {QStringLiteral("--delay"), QStringLiteral("300"), QStringLiteral("1")});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(sim.canReadLine());
        sim.readLine();  // the line naming the port
    } else {
        QVERIFY(pty.ok());
        QVERIFY(pty.link_as_port(m_dir->dir(), 1));
    }
    serial_link link;
    config_record c;
    c.port_choice = port_option::com1;
    link.open_mount_port(c);

    // A command, the arming's check and a command after it, given at once.
    QStringList heard;
    QString problem, note;
    mount_reply stop_reply;
    connect(&link, &tracking_link::sent, [&](quint8 mode, const QString &failure, qint64) {
        heard << QStringLiteral("sent %1 %2").arg(mode).arg(failure);
        if (mode == tracking_off)
            stop_reply = link.reply();
    });
    connect(&link, &tracking_link::checked, [&](const QString &p, const QString &n) {
        heard << QStringLiteral("checked %1").arg(p);
        note = n;
    });
    if (by_hand)
        link.send_by_hand(tracking_on);
    else
        link.send(tracking_on);
    link.begin_check(true);
    link.send(tracking_off);
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 3, 15000);

    // The check waited for the command and found the port free; what it
    // learned counts for the stop given after it.
    QCOMPARE(heard, QStringList({QStringLiteral("sent 2 "), QStringLiteral("checked "), QStringLiteral("sent 0 ")}));
    QCOMPARE(link.answers(), answering ? mount_answers::echo_and_mode : mount_answers::none);
    QVERIFY2(note.startsWith(answering ? QStringLiteral("架台が応答しました") : QStringLiteral("送るだけ")), qPrintable(note));
    QCOMPARE(stop_reply.what, answering ? mount_reply::kind::confirmed : mount_reply::kind::sent_only);

    // The mount heard them in that order.
    if (answering) {
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).count('\n') >= 4, 3000);
        QList<QByteArray> lines = out.trimmed().split('\n');
        for (QByteArray &line : lines)
            line = line.mid(line.indexOf(' ') + 1);  // without the time stamp
        QCOMPARE(lines, QList<QByteArray>({"T 02 tracking on", "K 55 echo", "t tracking mode asked: 02", "T 00 tracking off",
                                           "t tracking mode asked: 00"}));
        sim.terminate();
        QVERIFY(sim.waitForFinished());
    } else {
        QCOMPARE(pty.read_raw(), QByteArray("\x54\x02K\x55\x54\x00", 6));
    }
}

QTEST_MAIN(tst_mount)
#include "tst_mount.moc"
