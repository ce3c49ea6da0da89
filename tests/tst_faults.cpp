// Faults from outside: saves killed halfway, a full disk, a serial port that
// vanishes, is held by another program, may not be opened or has a number no
// port can have. Each must leave the settings whole, be reported once, and
// let the program go on. (Pre-stop commands that fail are with the
// auto-stop's tests.)
#include "settings/settings_file.h"
#include "file_override.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::without_file_override;
using test_support::set_clock;

namespace {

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
    void readOnlyDiskSaysWhatToDo();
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
    int mid_save = 0;  // kills that came while a save was under way
    for (int i = 0; i < 200; ++i) {
        QProcess saver;
        saver.start(QStringLiteral(SAVE_LOOP), {dir});
        QVERIFY(saver.waitForStarted());
        // Once its first save has begun (its start-up takes longer than a
        // save, the more so under the sanitizers), the kill comes at a
        // random moment of the saves.
        QVERIFY(saver.waitForReadyRead());
        QThread::usleep(random.bounded(0, 20000));
        saver.kill();
        QVERIFY(saver.waitForFinished());
        // Killed while saving, not ended by a failed save.
        QVERIFY2(saver.exitStatus() == QProcess::CrashExit, saver.readAllStandardError().constData());
        const QByteArray now = file_bytes(ini);
        QVERIFY2(now == whole_a || now == whole_b,
                 qPrintable(QStringLiteral("kill %1 left %2 bytes").arg(i).arg(now.size())));
        (now == whole_a ? saw_a : saw_b)++;
        const settings_read r = read_settings(QDir(dir));
        QVERIFY2(r.ok(), qPrintable(r.error));
        if (saver.readAllStandardOutput().endsWith('b'))
            ++mid_save;
    }
    qInfo("200 kills: the old record %d times, the new %d times; %d kills came mid-save", saw_a, saw_b, mid_save);
    // The kills did land inside saves, and saves did complete between them.
    QVERIFY(mid_save > 0);
    QVERIFY(saw_b > 0);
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
    QVERIFY2(reports[0]->text().contains(QStringLiteral("ディスクがいっぱいです")), qPrintable(reports[0]->text()));
    QCOMPARE(file_bytes(QDir(disk).absoluteFilePath(settings_file_name)), before);
    QCOMPARE(w.Text1->text(), QString(5000, QLatin1Char('n')));
    test_support::close_reports(&w);
}

// A disk that became read-only (a USB stick switched to read-only, a
// file system remounted after errors): the save says so in Japanese and
// what to do, and the old file stays.
void tst_faults::readOnlyDiskSaysWhatToDo()
{
    const QString disk = m_dir->dir().absoluteFilePath(QStringLiteral("ro-disk"));
    QVERIFY(QDir().mkpath(disk));
    if (::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("no small tmpfs can be mounted here (needs root)");
    auto unmount = qScopeGuard([&] { ::umount(disk.toLocal8Bit().constData()); });
    config_record old;
    old.command_line = QStringLiteral("old");
    QCOMPARE(write_settings(QDir(disk), old), QString());
    const QByteArray before = file_bytes(QDir(disk).absoluteFilePath(settings_file_name));
    QCOMPARE(::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);

    config_record changed;
    changed.command_line = QStringLiteral("new");
    const QString failure = write_settings(QDir(disk), changed);
    QVERIFY2(failure.contains(QStringLiteral("読み込み専用")) && failure.contains(QStringLiteral("起動し直してください")),
             qPrintable(failure));
    QVERIFY2(!failure.contains(QStringLiteral("writable")), qPrintable(failure));
    QCOMPARE(file_bytes(QDir(disk).absoluteFilePath(settings_file_name)), before);
}

void tst_faults::portFaultsAreReportedOnceAndRecovered_data()
{
    QTest::addColumn<double>("port");       // the other port number of the settings
    QTest::addColumn<QString>("fault");     // what happens to it after a command went through
    QTest::addColumn<QStringList>("report");  // what the report names
    const QString none = QStringLiteral("none");  // an unusable number: nothing ever went through
    QTest::newRow("link to no device") << 9.0 << "dangling"
                                       << QStringList{"COM9", "/dev/pavlune-no-such-device", "デバイスがありません。USB シリアルアダプターがつながっているか"};
    QTest::newRow("device vanished") << 1.0 << "vanish" << QStringList{"COM1", "デバイスがありません。USB シリアルアダプターがつながっているか"};
    QTest::newRow("held by another program") << 1.0 << "held" << QStringList{"COM1", "ほかのプログラムが使用中です"};
    QTest::newRow("no permission") << 1.0 << "permission" << QStringList{"COM1", "sudo adduser $USER dialout を実行し、ログインし直して"};
    QTest::newRow("number beyond the serial control's range") << 40000.0 << none << QStringList{"ポート番号 40000"};
    QTest::newRow("number below 1") << 0.0 << none << QStringList{"ポート番号 0"};
}

void tst_faults::portFaultsAreReportedOnceAndRecovered()
{
    QFETCH(double, port);
    QFETCH(QString, fault);
    QFETCH(QStringList, report);
    const bool usable = fault != QLatin1String("none");
    auto pty = std::make_unique<pseudo_terminal>();
    QVERIFY(pty->ok());
    if (usable)
        QVERIFY(pty->link_as_port(m_dir->dir(), static_cast<int>(port)));
    // Without the override from the start, as a user's program runs on
    // every thread: a thread has the rights of the one that started it.
    // The port is the test's own, so only the mode taken from it below
    // keeps the program out.
    std::unique_ptr<without_file_override> no_override;
    if (fault == QLatin1String("permission"))
        no_override = std::make_unique<without_file_override>();
    config_record c;
    c.port_choice = port_option::other_number;
    c.other_port = port;
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY2(w, "a bad port number must not stop the start-up");
    w->Timer1->stop();
    if (usable) {
        QTest::mouseClick(w->Command2, Qt::LeftButton);
        test_support::settle(*w);
        QCOMPARE(pty->read(), QByteArray("\x54\x02", 2));
    } else {
        w->Label11->setText(QStringLiteral("追尾中"));
    }
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));

    const QString link = m_dir->file(QStringLiteral("com%1").arg(port));
    QProcess holder;
    if (fault == QLatin1String("dangling")) {
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-no-such-device"), link));
    } else if (fault == QLatin1String("vanish")) {
        // com1 leads nowhere: a freed pseudo-terminal's name is soon taken again.
        pty.reset();
        QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
        QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-vanished"), m_dir->file(QStringLiteral("com1"))));
    } else if (fault == QLatin1String("held")) {
        holder.start(QStringLiteral(HOLD_PORT), {pty->slave_name()});
        QVERIFY(holder.waitForReadyRead());
        QCOMPARE(holder.readLine(), QByteArray("held\n"));
    } else if (fault == QLatin1String("permission")) {
        QVERIFY(::chmod(pty->slave_name().toLocal8Bit().constData(), 0) == 0);
    }

    // Each press is tried, reported once, and leaves the status as it was.
    for (int press = 0; press < 2; ++press) {
        QTest::mouseClick(w->Command1, Qt::LeftButton);
        test_support::settle(*w);
        const auto reports = test_support::open_reports(w.get());
        QCOMPARE(reports.size(), 1);
        for (const QString &part : report)
            QVERIFY2(reports[0]->text().contains(part), qPrintable(reports[0]->text()));
        QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
        test_support::close_reports(w.get());
    }
    if (!usable)
        return;

    // The port comes back: the next press goes through.
    if (fault == QLatin1String("dangling")) {
        QVERIFY(pty->link_as_port(m_dir->dir(), static_cast<int>(port)));
    } else if (fault == QLatin1String("vanish")) {
        pty = std::make_unique<pseudo_terminal>();
        QVERIFY(pty->link_as_port(m_dir->dir(), static_cast<int>(port)));
    } else if (fault == QLatin1String("held")) {
        holder.kill();
        QVERIFY(holder.waitForFinished());
    } else {
        QVERIFY(::chmod(pty->slave_name().toLocal8Bit().constData(), 0620) == 0);
    }
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QCOMPARE(pty->read(), QByteArray("\x54\x00", 2));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
}

QTEST_MAIN(tst_faults)
#include "tst_faults.moc"
