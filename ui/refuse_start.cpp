/*
 * Handles the start-up cases where this program finds its folder's night not simply free.
 * refuse_start reports a reason on standard error and in a modal box, and returns 1.
 * offer_to_end_night asks whether to end the night run by the lock's holder. If the user agrees,
 * it checks the holder again, sends SIGTERM, and rebuilds the lock until the folder is free or 20
 * s pass. offer_to_resume_night looks at a night file left in a folder the window holds. It sets
 * aside a night that is too old, and otherwise lets the user take the night up in the window or
 * set it aside. The caller's lock is replaced in place at each retry, so the caller keeps whatever
 * the last attempt built.
 */
#include "ui/refuse_start.h"

#include "night/night_core.h"
#include "night/night_file.h"
#include "ui/form1.h"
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
    // The box has only Ok, and exec blocks until it is dismissed; the status returned is 1
    // whatever the user does.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Pavlune"), why, QMessageBox::Ok);
    if (look) {
        box.setFont(look->font());
        box.setPalette(look->palette());
    }
    box.exec();
    return 1;
}

night_offer offer_to_end_night(std::optional<instance_lock> &lock, const QDir &folder, qint64 now_utc_ms, QString *why)
{
    *why = lock->refusal();
    const night_file_read read = read_night_file(folder);
    const qint64 holder = lock->holder();
    // An unreadable night file, or a holder process number that is not positive, leaves no known
    // process to end, so the lock's own refusal stands.
    if (!read.ok() || holder <= 0)
        return night_offer::refused;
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
    // Leave is both the default and the escape button, so Enter, Esc or closing the box keeps the
    // night running; only a click on end goes on.
    box.setDefaultButton(leave);
    box.setEscapeButton(leave);
    box.exec();
    if (box.clickedButton() != end) {
        *why = QStringLiteral("このフォルダー (%1) の夜はそのまま動いています (プロセス番号 %2)。").arg(folder_name).arg(holder);
        return night_offer::left_running;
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
        // The old lock object is destroyed before a fresh one is built on the same folder; the
        // fresh one's held_elsewhere decides whether this program now has the folder.
        lock.reset();
        lock.emplace(folder);
        if (!lock->held_elsewhere())
            return night_offer::may_start;
        *why = lock->refusal();
        return night_offer::refused;
    }
    qCInfo(lc_start).noquote() << QStringLiteral("動いている夜 (プロセス番号 %1) を終わらせます。").arg(holder);
    ::kill(pid_t(holder), SIGTERM);
    // It disarms, writes its end and lets go of the folder.
    QElapsedTimer waited;
    waited.start();
    // Polls about every 100 ms for up to 20000 ms, roughly 200 tries, rebuilding the lock each
    // time; it returns may_start at the first try that finds the folder free.
    while (waited.elapsed() < 20000) {
        lock.reset();
        lock.emplace(folder);
        if (!lock->held_elsewhere())
            return night_offer::may_start;
        QThread::msleep(100);
    }
    *why = QStringLiteral("このフォルダー (%1) の夜 (プロセス番号 %2) が終わりません。").arg(folder_name).arg(holder);
    return night_offer::refused;
}

void offer_to_resume_night(Form1 &window, const QDir &folder, qint64 now_utc_ms)
{
    const night_file_read read = read_night_file(folder);
    // With no night file there is nothing to offer, and nothing is logged.
    if (!read.found)
        return;
    // A file that is there but cannot be read is only logged; it stays as it is, under its own
    // name.
    if (!read.ok()) {
        qCWarning(lc_stop).noquote() << read.error;
        return;
    }
    const kept_night &night = read.night;
    if (const QString old = night_too_old(night, now_utc_ms); !old.isEmpty()) {
        qCWarning(lc_stop).noquote() << old;
        // set_old_night_aside returns an empty string when the file was moved, and otherwise a
        // message, which is logged as a warning.
        const QString aside = set_old_night_aside(folder);
        if (aside.isEmpty())
            qCInfo(lc_stop).noquote() << QStringLiteral("%1 は %2 として残しました。").arg(night_file_name, old_night_file_name);
        else
            qCWarning(lc_stop).noquote() << aside;
        return;
    }
    const QString summary = night_summary(night, now_utc_ms);
    qCWarning(lc_stop).noquote() << QStringLiteral("タイマー実行中のまま終わった Pavlune の夜が残っています。引き継ぐ監視プロセスもありません: %1")
                                        .arg(summary);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Pavlune"),
                    QStringLiteral("このフォルダー (%1) には、タイマー実行中のまま終わった Pavlune の夜が残っています。\n\n%2\n\n"
                                   "引き継ぐと、その夜の設定でタイマー実行中になります。停止時刻が過ぎていれば、すぐに追尾を止めます。"
                                   "引き継がないと、夜は %3 として残り、タイマーは実行しません。")
                        .arg(QDir::toNativeSeparators(folder.absolutePath()), summary, old_night_file_name),
                    QMessageBox::NoButton, &window);
    box.setFont(window.font());
    box.setPalette(window.palette());
    QPushButton *take_up = box.addButton(QStringLiteral("引き継ぐ"), QMessageBox::AcceptRole);
    QPushButton *leave = box.addButton(QStringLiteral("引き継がない"), QMessageBox::RejectRole);
    // Taking up is the default and leaving is the escape button; closing the box also counts as
    // not taking it up, because only a click on take_up goes on.
    box.setDefaultButton(take_up);
    box.setEscapeButton(leave);
    box.exec();
    if (box.clickedButton() != take_up) {
        qCInfo(lc_stop).noquote() << QStringLiteral("残っていた夜は引き継ぎませんでした。");
        // A declined night is moved to old_night_file_name; a failure to move it is only logged.
        if (const QString aside = set_old_night_aside(folder); !aside.isEmpty())
            qCWarning(lc_stop).noquote() << aside;
        return;
    }
    // The window shows the night's settings, then takes it up the way
    // --resume does.
    window.resume_night(night);
}

}  // namespace pavlune
