#include "ui/refuse_start.h"

#include "night/night_file.h"
#include "nightlog/log.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <csignal>
#include <cstdio>

namespace pavlune {

int refuse_start(const QString &why, const QWidget *look)
{
    // Standard error first: it is there even when the box cannot be seen.
    std::fprintf(stderr, "pavlune: %s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Pavlune"), why, QMessageBox::Ok);
    if (look) {
        box.setFont(look->font());
        box.setPalette(look->palette());
    }
    box.exec();
    return 1;
}

bool offer_to_end_night(std::optional<instance_lock> &lock, const QDir &folder, qint64 now_utc_ms, QString *why)
{
    *why = lock->refusal();
    const night_file_read read = read_night_file(folder);
    const qint64 holder = lock->holder();
    if (!read.ok() || holder <= 0)
        return false;
    kept_night night = read.night;
    night.pid = holder;  // the process to end is the one holding the folder
    const QString folder_name = QDir::toNativeSeparators(folder.absolutePath());
    QMessageBox box(QMessageBox::Question, QStringLiteral("Pavlune"),
                    QStringLiteral("このフォルダー (%1) では、別の Pavlune がタイマーを実行しています。\n\n%2\n\n"
                                   "その夜を終わらせると、タイマーは自動停止をせずに終わり、このウィンドウが開きます。"
                                   "そのままにすると、このウィンドウは開きません。")
                        .arg(folder_name, night_summary(night, now_utc_ms)),
                    QMessageBox::NoButton);
    QPushButton *end = box.addButton(QStringLiteral("その夜を終わらせる"), QMessageBox::DestructiveRole);
    QPushButton *leave = box.addButton(QStringLiteral("そのままにする"), QMessageBox::RejectRole);
    box.setDefaultButton(leave);
    box.setEscapeButton(leave);
    box.exec();
    if (box.clickedButton() != end) {
        *why = QStringLiteral("このフォルダー (%1) の夜はそのまま動いています (プロセス番号 %2)。").arg(folder_name).arg(holder);
        return false;
    }
    // The question may have stood open a long while: the night may have
    // ended meanwhile, and its process number gone to another process.
    // Only the process that holds the folder now, and is the one asked
    // about, is signalled.
    const qint64 now_holder = instance_lock::live_holder(folder);
    if (now_holder != holder) {
        qCInfo(lc_start).noquote() << (now_holder == 0
                                           ? QStringLiteral("夜 (プロセス番号 %1) は問いに答える前に終わっていました。シグナルは送りません。").arg(holder)
                                           : QStringLiteral("フォルダーはいまはプロセス番号 %1 が使っています (問いのときは %2)。シグナルは送りません。")
                                                 .arg(now_holder)
                                                 .arg(holder));
        lock.reset();
        lock.emplace(folder);
        if (!lock->held_elsewhere())
            return true;
        *why = lock->refusal();
        return false;
    }
    qCInfo(lc_start).noquote() << QStringLiteral("動いている夜 (プロセス番号 %1) を終わらせます。").arg(holder);
    ::kill(pid_t(holder), SIGTERM);
    // It disarms, writes its end and lets go of the folder.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        lock.reset();
        lock.emplace(folder);
        if (!lock->held_elsewhere())
            return true;
        QThread::msleep(100);
    }
    *why = QStringLiteral("このフォルダー (%1) の夜 (プロセス番号 %2) が終わりません。").arg(folder_name).arg(holder);
    return false;
}

}  // namespace pavlune
