// The README's first night and its INDI try, run as written: the fenced
// block after each "readme-run" marker goes to sh in a home folder of the
// test's own, with the built programs on PATH, as a user's terminal would
// have them after the PATH line the README gives.
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sched.h>
#include <unistd.h>

class tst_readme : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pathLineNamesTheBuiltPrograms();
    void firstNightRunsAsWritten();
    void indiTryRunsAsWritten();

private:
    QString m_readme;
};

namespace {

// The block after "<!-- readme-run: NAME -->".
QString marked_block(const QString &readme, const QString &name)
{
    const QRegularExpression block(QStringLiteral("<!-- readme-run: %1 -->\\n```sh\\n(.*?)```")
                                       .arg(QRegularExpression::escape(name)),
                                   QRegularExpression::DotMatchesEverythingOption);
    return block.match(readme).captured(1);
}

// The user's shell, in a process group of its own so that what it leaves
// running in the background ends with it.
class user_shell {
public:
    explicit user_shell(const QString &script)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("PATH"), QStringLiteral(PAVLUNE_BIN_DIR ":" MOUNT_SIM_DIR ":") + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_shell.setProcessEnvironment(env);
        m_shell.setWorkingDirectory(m_home.path());
        m_shell.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_shell.start(QStringLiteral("sh"), {QStringLiteral("-euc"), script});
    }
    ~user_shell()
    {
        if (m_shell.processId() > 0)
            ::kill(-pid_t(m_shell.processId()), SIGTERM);
        m_shell.waitForFinished(10000);
    }
    QProcess &process() { return m_shell; }
    QString home() const { return m_home.path(); }
    // Ends what the block left running, the shell first.
    void end() { ::kill(-pid_t(m_shell.processId()), SIGTERM); }

private:
    QTemporaryDir m_home;
    QProcess m_shell;
};

}  // namespace

void tst_readme::initTestCase()
{
    QFile readme(QStringLiteral(PAVLUNE_README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    m_readme = QString::fromUtf8(readme.readAll());
}

// The source folder's way to the programs: the PATH line names the folders
// the build puts them in.
void tst_readme::pathLineNamesTheBuiltPrograms()
{
    QVERIFY2(m_readme.contains(QStringLiteral("export PATH=\"$PWD/build/ui:$PWD/build/mount:$PATH\"")), "no PATH line");
    QVERIFY(QString::fromUtf8(PAVLUNE_BIN_DIR).endsWith(QStringLiteral("/ui")));
    QVERIFY(QString::fromUtf8(MOUNT_SIM_DIR).endsWith(QStringLiteral("/mount")));
    QVERIFY(QFileInfo(QStringLiteral(PAVLUNE_BIN_DIR "/pavlune")).isExecutable());
    QVERIFY(QFileInfo(QStringLiteral(MOUNT_SIM_DIR "/pavlune-mount-sim")).isExecutable());
}

// The simulator links com1 in the user's folder, the window starts there and
// finds its port through that link.
void tst_readme::firstNightRunsAsWritten()
{
    const QString block = marked_block(m_readme, QStringLiteral("first-night"));
    QVERIFY2(block.contains(QStringLiteral("pavlune-mount-sim 1 &")), qPrintable(block));
    user_shell shell(block);
    QVERIFY(shell.process().waitForStarted());
    const QDir folder(QDir(shell.home()).absoluteFilePath(QStringLiteral("dry-run")));
    const QString log_path = folder.absoluteFilePath(QStringLiteral("pavlune.log"));
    QTRY_VERIFY_WITH_TIMEOUT(test_support::file_text(log_path).contains(QStringLiteral("[start] 起動")), 30000);
    const QString log = test_support::file_text(log_path);
    // Typed by hand the simulator is up before the window; run at once, the
    // window may start first: its port is COM1 either way.
    QVERIFY2(log.contains(QStringLiteral("起動 Pavlune Ver ")) && log.contains(QStringLiteral("COM1 (")), qPrintable(log));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder.absoluteFilePath(QStringLiteral("com1"))).isSymLink(), 10000);
    QCOMPARE(shell.process().state(), QProcess::Running);  // the window stays up
    QTRY_VERIFY_WITH_TIMEOUT(shell.process().peek(1 << 20).contains("port 1: com1"), 10000);
    const QString printed = QString::fromUtf8(shell.process().readAllStandardOutput());
    QVERIFY2(printed.contains(QStringLiteral("port 1: com1 -> /dev/pts/")), qPrintable(printed));
    shell.end();
    QVERIFY(shell.process().waitForFinished(20000));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(folder.absoluteFilePath(QStringLiteral("com1"))).isSymLink(), 10000);
}

// On a fresh server: the block runs through (each indi_ line succeeds), and
// the window reports the tracking another client turned on.
void tst_readme::indiTryRunsAsWritten()
{
    for (const char *tool : {"indiserver", "indi_simulator_telescope", "indi_setprop", "indi_getprop", "unshare", "ip"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    // A private network, so the server's port 7624 is this test's own.
    if (::geteuid() != 0)
        QSKIP("a private network namespace for the server's own port needs root");
    const QString block = marked_block(m_readme, QStringLiteral("indi"));
    QVERIFY2(block.contains(QStringLiteral("CONNECTION.CONNECT=On")), qPrintable(block));
    const QString script = QStringLiteral("exec unshare -n sh -euc 'ip link set lo up\n%1\nwait'").arg(QString(block).replace(QLatin1Char('\''), QStringLiteral("'\\''")));
    user_shell shell(script);
    QVERIFY(shell.process().waitForStarted());
    const QString log_path = QDir(shell.home()).absoluteFilePath(QStringLiteral("pavlune.log"));
    QTRY_VERIFY_WITH_TIMEOUT(test_support::file_text(log_path).contains(QStringLiteral("Telescope Simulator @ localhost:7624: 追尾中")),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(shell.process().peek(1 << 20)).contains(QStringLiteral("TRACK_ON=On")), 20000);
    const QString log = test_support::file_text(log_path);
    QVERIFY2(!log.contains(QStringLiteral("接続なし")), qPrintable(log));
    QTest::qWait(2000);  // the slew's line has run too
    QCOMPARE(shell.process().state(), QProcess::Running);  // no line failed: the shell waits on the server
    const QString errors = QString::fromUtf8(shell.process().readAllStandardError());
    QVERIFY2(!errors.contains(QStringLiteral("No Telescope Simulator")), qPrintable(errors));
}

QTEST_GUILESS_MAIN(tst_readme)
#include "tst_readme.moc"
