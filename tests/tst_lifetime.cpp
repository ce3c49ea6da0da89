// The program as started: it ends cleanly on SIGTERM, SIGINT and SIGHUP,
// and one copy runs per folder (a second start says so and ends; the lock of
// a crashed copy is taken over). Each case starts the real executable.
#include "lifetime/instance_lock.h"
#include "settings/settings_file.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>

#include <QScopeGuard>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

using namespace pavlune;

namespace {

QByteArray file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class tst_lifetime : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signalsEndTheProgramCleanly_data();
    void signalsEndTheProgramCleanly();
    void secondStartInTheSameFolderEnds();
    void lockOfACrashedCopyIsTakenOver();
    void lockOfAnEndedHolderIsTakenOverOnAFullDisk_data();
    void lockOfAnEndedHolderIsTakenOverOnAFullDisk();
    void nohupOutlivesTheHangUp();
    void lockFromAnotherComputerSaysHowToRemoveIt();
    void closedPipeOnStandardErrorEndsNothing();
    void terminalStoppedWithCtrlSHoldsUpNothing();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    QString lock_path() const { return m_dir->file(QLatin1String(lock_file_name)); }
    void start(QProcess &p);
    // Waits until p holds the folder's lock: it is running and catches signals.
    bool holds_lock(const QProcess &p, int timeout_ms = 20000);
};

void tst_lifetime::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    config_record c;
    c.command_line = QStringLiteral("saved before");
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
}

void tst_lifetime::cleanup()
{
    m_dir.reset();
}

void tst_lifetime::start(QProcess &p)
{
    p.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(PAVLUNE_EXE), {});
    p.waitForStarted();
}

bool tst_lifetime::holds_lock(const QProcess &p, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    const QByteArray pid = QByteArray::number(p.processId());
    while (t.elapsed() < timeout_ms) {
        if (p.state() != QProcess::Running)
            return false;
        if (file_bytes(lock_path()).split('\n').value(0) == pid)
            return true;
        QTest::qWait(20);
    }
    return false;
}

void tst_lifetime::signalsEndTheProgramCleanly_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM: a service manager") << int(SIGTERM);
    QTest::newRow("SIGINT: Ctrl-C") << int(SIGINT);
    QTest::newRow("SIGHUP: the session ends") << int(SIGHUP);
}

void tst_lifetime::signalsEndTheProgramCleanly()
{
    QFETCH(int, signal_number);
    const QByteArray settings = file_bytes(m_dir->file(settings_file_name));
    QProcess p;
    start(p);
    QVERIFY2(holds_lock(p), p.readAllStandardError().constData());
    QTest::qWait(300);  // into the event loop, the window shown
    QCOMPARE(::kill(static_cast<pid_t>(p.processId()), signal_number), 0);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(!QFile::exists(lock_path()), "the lock was left behind");
    QCOMPARE(file_bytes(m_dir->file(settings_file_name)), settings);
}

void tst_lifetime::secondStartInTheSameFolderEnds()
{
    QProcess first;
    start(first);
    QVERIFY2(holds_lock(first), first.readAllStandardError().constData());

    QProcess second;
    start(second);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += second.readAllStandardError()).contains(QByteArray::number(first.processId())),
                             20000);
    const QString message = QString::fromLocal8Bit(said);
    QVERIFY2(message.contains(QStringLiteral("Pavlune がすでに動いています")) && message.contains(m_dir->path()),
             qPrintable(message));
    // The message box waits for the user; the test ends it as a logout would.
    if (second.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);

    // The first goes on, still holding the folder.
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(file_bytes(lock_path()).split('\n').value(0), QByteArray::number(first.processId()));
    first.terminate();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitCode(), 0);
}

void tst_lifetime::lockOfACrashedCopyIsTakenOver()
{
    QProcess crashed;
    start(crashed);
    QVERIFY2(holds_lock(crashed), crashed.readAllStandardError().constData());
    crashed.kill();  // SIGKILL: nothing is cleaned up
    QVERIFY(crashed.waitForFinished(10000));
    QVERIFY(QFile::exists(lock_path()));

    QProcess next;
    start(next);
    QVERIFY2(holds_lock(next), next.readAllStandardError().constData());
    next.terminate();
    QVERIFY(next.waitForFinished(10000));
    QCOMPARE(next.exitCode(), 0);
}

void tst_lifetime::lockOfAnEndedHolderIsTakenOverOnAFullDisk_data()
{
    QTest::addColumn<bool>("number_reused");  // else the holder's number is free
    QTest::newRow("holder ended") << false;
    QTest::newRow("holder's number now another program's") << true;
}

// The folder on a disk with no room left (a small tmpfs, filled, in a mount
// namespace of the test's own), holding the lock of a Pavlune that ended:
// the new start takes it over without making any file, and says nothing
// of another Pavlune.
void tst_lifetime::lockOfAnEndedHolderIsTakenOverOnAFullDisk()
{
    QFETCH(bool, number_reused);
    QProcess other;  // a process by the lock's number that is no Pavlune
    qint64 holder = 0;
    if (number_reused) {
        other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(other.waitForStarted());
        holder = other.processId();
    } else {
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted());
        holder = ended.processId();
        QVERIFY(ended.waitForFinished());
    }
    auto end_other = qScopeGuard([&] {
        other.kill();
        other.waitForFinished();
    });
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("full")));
    const QString folder = m_dir->file(QStringLiteral("full"));

    // Inside the namespace: the tmpfs over the folder, pavlune.ini and the
    // ended holder's lock in it, then a file that takes every block left.
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=256k pavlune-full \"$1\" || exit 77; cd \"$1\" || exit 78; "
        "cp ../pavlune.ini . && printf '%s\\npavlune\\n%s\\n' \"$2\" \"$3\" > pavlune.lock || exit 79; "
        "dd if=/dev/zero of=fill bs=4096 2>/dev/null; touch more && echo x >> more && exit 80; "
        "shift 3; exec \"$@\"");
    QProcess p;
    p.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                        QStringLiteral("/bin/sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                                        folder, QString::number(holder), QString::fromLocal8Bit(host),
                                        QStringLiteral(PAVLUNE_EXE)});
    QVERIFY(p.waitForStarted());
    auto end_p = qScopeGuard([&] {
        p.kill();
        p.waitForFinished();
    });
    // The folder as the program sees it, through its own mount namespace.
    const QString lock = QStringLiteral("/proc/%1/root%2/pavlune.lock").arg(p.processId()).arg(folder);
    const QByteArray pid = QByteArray::number(p.processId());
    QElapsedTimer t;
    t.start();
    while (p.state() == QProcess::Running && file_bytes(lock).split('\n').value(0) != pid && t.elapsed() < 20000)
        QTest::qWait(20);
    if (p.state() != QProcess::Running && p.exitCode() == 77)
        QSKIP("needs unshare -m and mount -t tmpfs (a private mount namespace)");
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.state() == QProcess::Running, qPrintable(QStringLiteral("status %1: %2").arg(p.exitCode()).arg(QString::fromLocal8Bit(err))));
    QVERIFY2(file_bytes(lock).split('\n').value(0) == pid,
             qPrintable(QString::fromLocal8Bit(err + "\nlock: " + file_bytes(lock))
                        + QDir(QStringLiteral("/proc/%1/root%2").arg(p.processId()).arg(folder)).entryList().join(u' ')));
    QVERIFY2(!err.contains("Pavlune がすでに動いています"), err.constData());
    // No file was made for the taking over.
    const QDir seen(QStringLiteral("/proc/%1/root%2").arg(p.processId()).arg(folder));
    QVERIFY2(!seen.exists(QStringLiteral("pavlune.lock.rmlock")), qPrintable(seen.entryList().join(u' ')));
    // Ending, it lets the folder go: the lock it took over is removed.
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY2(p.waitForFinished(10000), p.readAllStandardError().constData());
    QCOMPARE(p.exitCode(), 0);
    if (number_reused)
        QCOMPARE(other.state(), QProcess::Running);  // never signalled
}

// A pavlune.lock written on another computer (a shared folder, a renamed
// host) with a process id that is not running here: the start is refused,
// naming that computer and the lock file and how to remove it.
void tst_lifetime::lockFromAnotherComputerSaysHowToRemoveIt()
{
    {
        QFile lock(lock_path());
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write("999999\npavlune\nobservatory-pc\n");
    }
    QProcess p;
    start(p);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += p.readAllStandardError()).contains("rm "), 20000);
    const QString message = QString::fromLocal8Bit(said);
    for (const QString &part : {QStringLiteral("observatory-pc"), QStringLiteral("999999"), lock_path(),
                                QStringLiteral("削除してから起動し直してください")})
        QVERIFY2(message.contains(part), qPrintable(message));
    if (p.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(QFile::exists(lock_path()));  // left for the user to judge
}

// `nohup pavlune &`, then the terminal closes: the hang-up that nohup set
// to be ignored stays ignored, and the log says so.
void tst_lifetime::nohupOutlivesTheHangUp()
{
    QProcess p;
    p.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("nohup"), {QStringLiteral(PAVLUNE_EXE)});
    QVERIFY(p.waitForStarted());
    QVERIFY2(holds_lock(p), p.readAllStandardError().constData());
    const QString log = m_dir->file(QStringLiteral("pavlune.log"));
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(file_bytes(log)).contains(QStringLiteral("SIGHUP は起動したときから無視する設定です")),
                             20000);
    QCOMPARE(::kill(static_cast<pid_t>(p.processId()), SIGHUP), 0);
    QVERIFY(!p.waitForFinished(1500));
    QCOMPARE(p.state(), QProcess::Running);
    // SIGTERM, not ignored, still ends it in order.
    p.terminate();
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

// `pavlune 2>&1 | reader` and the reader ends: the program lives on, the
// log says once that standard error is no longer written, and it still
// ends in order.
void tst_lifetime::closedPipeOnStandardErrorEndsNothing()
{
    QProcess shell;
    shell.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    shell.setProcessEnvironment(env);
    // The reader ends at once, before the program writes its first line.
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" 2>&1 | true"),
                                       QStringLiteral(PAVLUNE_EXE)});
    QVERIFY(shell.waitForStarted());
    const QString log = m_dir->file(QStringLiteral("pavlune.log"));
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(file_bytes(log)).contains(QStringLiteral("標準エラー出力に書けなくなりました")),
                             20000);
    const pid_t pid = static_cast<pid_t>(file_bytes(lock_path()).split('\n').value(0).toLongLong());
    QVERIFY(pid > 0);
    QCOMPARE(shell.state(), QProcess::Running);
    QTest::qWait(500);
    QCOMPARE(::kill(pid, 0), 0);  // still there
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QVERIFY(shell.waitForFinished(10000));
    const QString written = QString::fromUtf8(file_bytes(log));
    QCOMPARE(written.count(QStringLiteral("標準エラー出力に書けなくなりました")), 1);
    QVERIFY2(written.contains(QStringLiteral("終了")), qPrintable(written));
    QVERIFY(!QFile::exists(lock_path()));
}

// Started from a terminal, then Ctrl-S typed into it: standard error takes
// nothing more. The program still reacts at once: SIGTERM ends it in order,
// and pavlune.log gets every line.
void tst_lifetime::terminalStoppedWithCtrlSHoldsUpNothing()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    auto close_master = qScopeGuard([&] { ::close(master); });
    const QString terminal = QString::fromLocal8Bit(ptsname(master));
    {
        const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        QVERIFY(slave >= 0);
        termios tio{};
        QCOMPARE(tcgetattr(slave, &tio), 0);
        tio.c_iflag |= IXON;
        QCOMPARE(tcsetattr(slave, TCSANOW, &tio), 0);
        ::close(slave);
    }
    QProcess shell;
    shell.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    shell.setProcessEnvironment(env);
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" 2>\"$1\""),
                                       QStringLiteral(PAVLUNE_EXE), terminal});
    QVERIFY(shell.waitForStarted());
    const QString log = m_dir->file(QStringLiteral("pavlune.log"));
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(file_bytes(log)).contains(QStringLiteral("起動 Pavlune")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(file_bytes(lock_path()).split('\n').value(0) == QByteArray::number(shell.processId()), 20000);
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }
    QCOMPARE(::write(master, "\x13", 1), ssize_t(1));  // Ctrl-S
    QTest::qWait(300);
    QCOMPARE(::kill(static_cast<pid_t>(shell.processId()), SIGTERM), 0);
    const bool ended = shell.waitForFinished(15000);
    QCOMPARE(::write(master, "\x11", 1), ssize_t(1));  // Ctrl-Q, whatever happened
    while (::read(master, buf, sizeof buf) > 0) {
    }
    QVERIFY2(ended, "SIGTERM could not end the program while its terminal was stopped");
    QCOMPARE(shell.exitCode(), 0);
    const QString written = QString::fromUtf8(file_bytes(log));
    QVERIFY2(written.contains(QStringLiteral("終了のシグナル SIGTERM")) && written.contains(QStringLiteral("終了 (")),
             qPrintable(written));
}

QTEST_GUILESS_MAIN(tst_lifetime)
#include "tst_lifetime.moc"
