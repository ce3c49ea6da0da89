// Faults from outside: saves killed halfway, a full disk, a serial port that
// vanishes, is held by another program or may not be opened. Each must leave
// the settings whole, be reported once, and let the program go on. (Pre-stop
// commands that fail are with the auto-stop's tests.)
#include "settings/settings_file.h"
#include "test_support.h"
#include "ui/form1.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

// Root opens any file whatever its mode; to see "permission denied" the
// test lays the override down for a while, and takes it up again after.
class without_file_override {
public:
    without_file_override()
    {
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_ok = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~without_file_override()
    {
        if (m_ok)
            syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};

QByteArray file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class tst_faults : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void killedSavesLeaveAWholeFile();
    void fullDiskKeepsTheOldFile();
    void portFaultsAreReportedOnceAndRecovered_data();
    void portFaultsAreReportedOnceAndRecovered();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
};

void tst_faults::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_clock.set_local(2024, 6, 1, 22, 0, 0);
}

void tst_faults::cleanup()
{
    m_dir.reset();
}

void tst_faults::killedSavesLeaveAWholeFile()
{
    const QString dir = m_dir->path();
    const QString ini = QDir(dir).absoluteFilePath(settings_file_name);
    config_record a;
    a.command_line = QString(2000, QLatin1Char('a'));
    config_record b = a;
    b.command_line = QString(3000, QLatin1Char('b'));
    b.stop_time = QStringLiteral("23:05");
    QCOMPARE(write_settings(QDir(dir), a), QString());
    const QByteArray whole_a = settings_bytes(a);
    const QByteArray whole_b = settings_bytes(b);

    QRandomGenerator random(20261212);
    int saw_a = 0, saw_b = 0;
    for (int i = 0; i < 200; ++i) {
        QProcess saver;
        saver.start(QStringLiteral(SAVE_LOOP), {dir});
        QVERIFY(saver.waitForStarted());
        QThread::usleep(random.bounded(2000, 40000));
        saver.kill();
        QVERIFY(saver.waitForFinished());
        const QByteArray now = file_bytes(ini);
        QVERIFY2(now == whole_a || now == whole_b,
                 qPrintable(QStringLiteral("kill %1 left %2 bytes").arg(i).arg(now.size())));
        (now == whole_a ? saw_a : saw_b)++;
        const settings_read r = read_settings(QDir(dir));
        QVERIFY2(r.ok(), qPrintable(r.error));
    }
    qInfo("200 kills: the old record %d times, the new %d times", saw_a, saw_b);
}

void tst_faults::fullDiskKeepsTheOldFile()
{
    const QString disk = m_dir->dir().absoluteFilePath(QStringLiteral("small-disk"));
    QVERIFY(QDir().mkpath(disk));
    if (::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("no small tmpfs can be mounted here (needs root)");
    auto unmount = qScopeGuard([&] { ::umount(disk.toLocal8Bit().constData()); });

    config_record old;
    old.command_line = QStringLiteral("old");
    QCOMPARE(write_settings(QDir(disk), old), QString());
    const QByteArray before = file_bytes(QDir(disk).absoluteFilePath(settings_file_name));
    {
        // Fill the rest of the disk.
        QFile filler(QDir(disk).absoluteFilePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    Form1 w(m_clock.source(), QDir(disk));
    QCOMPARE(w.Form_Load(), QString());
    w.Timer1->stop();
    w.show();
    w.Text1->setText(QString(5000, QLatin1Char('n')));
    QTest::mouseClick(w.Command4, Qt::LeftButton);
    const auto reports = test_support::open_reports(&w);
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("No space left")), qPrintable(reports[0]->text()));
    QCOMPARE(file_bytes(QDir(disk).absoluteFilePath(settings_file_name)), before);
    QCOMPARE(w.Text1->text(), QString(5000, QLatin1Char('n')));
    test_support::close_reports(&w);
}

void tst_faults::portFaultsAreReportedOnceAndRecovered_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    // Each reason in the user's words, with what to do next.
    QTest::newRow("device vanished") << "vanish" << "デバイスがありません。USB シリアルアダプターがつながっているか";
    QTest::newRow("held by another program") << "held" << "ほかのプログラムが使用中です";
    QTest::newRow("no permission") << "permission" << "sudo adduser $USER dialout を実行し、ログインし直して";
}

void tst_faults::portFaultsAreReportedOnceAndRecovered()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    auto pty = std::make_unique<pseudo_terminal>();
    QVERIFY(pty->ok());
    QVERIFY(pty->link_as_port(m_dir->dir(), 1));
    Form1 w(m_clock.source(), m_dir->dir());
    QCOMPARE(w.Form_Load(), QString());
    w.Timer1->stop();
    w.show();
    QTest::mouseClick(w.Command2, Qt::LeftButton);
    test_support::settle(w);
    QCOMPARE(pty->read(), QByteArray("\x54\x02", 2));
    QCOMPARE(w.Label11->text(), QStringLiteral("追尾中"));

    QProcess holder;
    std::unique_ptr<without_file_override> no_override;
    if (fault == QLatin1String("vanish")) {
        // com1 leads nowhere: a freed pseudo-terminal's name is soon taken again.
        pty.reset();
        QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
        QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-vanished"), m_dir->file(QStringLiteral("com1"))));
    } else if (fault == QLatin1String("held")) {
        holder.start(QStringLiteral(HOLD_PORT), {pty->slave_name()});
        QVERIFY(holder.waitForReadyRead());
        QCOMPARE(holder.readLine(), QByteArray("held\n"));
    } else {
        QVERIFY(::chmod(pty->slave_name().toLocal8Bit().constData(), 0) == 0);
        no_override = std::make_unique<without_file_override>();
    }

    QTest::mouseClick(w.Command1, Qt::LeftButton);
    test_support::settle(w);
    auto reports = test_support::open_reports(&w);
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("COM1")) && reports[0]->text().contains(reason),
             qPrintable(reports[0]->text()));
    QCOMPARE(w.Label11->text(), QStringLiteral("追尾中"));
    test_support::close_reports(&w);

    // The port comes back: the next press goes through.
    if (fault == QLatin1String("vanish")) {
        pty = std::make_unique<pseudo_terminal>();
        QVERIFY(pty->link_as_port(m_dir->dir(), 1));
    } else if (fault == QLatin1String("held")) {
        holder.kill();
        QVERIFY(holder.waitForFinished());
    } else {
        no_override.reset();
        QVERIFY(::chmod(pty->slave_name().toLocal8Bit().constData(), 0620) == 0);
    }
    QTest::mouseClick(w.Command1, Qt::LeftButton);
    test_support::settle(w);
    QVERIFY(test_support::open_reports(&w).isEmpty());
    QCOMPARE(pty->read(), QByteArray("\x54\x00", 2));
    QCOMPARE(w.Label11->text(), QStringLiteral("停止中"));
}

QTEST_MAIN(tst_faults)
#include "tst_faults.moc"
