#include "lifetime/instance_lock.h"

#include "nightlog/log.h"

#include <QSysInfo>

namespace pavlune {

instance_lock::instance_lock(const QDir &settings_dir) : instance_lock(settings_dir, 0)
{
}

instance_lock::instance_lock(const QDir &settings_dir, qint64 ended_holder)
    : m_folder(QDir::toNativeSeparators(settings_dir.absolutePath())),
      m_lock_path(settings_dir.absoluteFilePath(QLatin1String(lock_file_name))),
      m_lock(m_lock_path)
{
    // A running Pavlune holds its lock all night: never stale by age, only
    // when the process that wrote it is gone.
    m_lock.setStaleLockTime(0);
    if (m_lock.tryLock())
        return;
    if (m_lock.error() == QLockFile::LockFailedError) {
        QString host, app;
        if (!m_lock.getLockInfo(&m_other_pid, &host, &app) || m_other_pid == 0)
            m_other_pid = -1;  // held, by whom is not known
        // A lock written on another computer (a folder on a shared disk, a
        // renamed host) cannot be checked from here: whether its process
        // still runs is known only there.
        if (!host.isEmpty() && host != QSysInfo::machineHostName())
            m_other_host = host;
        if (ended_holder > 0 && m_other_pid == ended_holder && m_lock.removeStaleLockFile() && m_lock.tryLock()) {
            m_other_pid = 0;
            m_other_host.clear();
        }
        return;
    }
    // The folder cannot hold a lock file (no permission to write it, say).
    // The program runs all the same: a second copy is not caught.
    qCWarning(lc_start).noquote()
        << QStringLiteral("フォルダー %1 に %2 を作れません。同じフォルダーで二つ目の Pavlune が起動しても気づけません。")
               .arg(m_folder, QLatin1String(lock_file_name));
}

QString instance_lock::refusal() const
{
    if (!held_elsewhere())
        return {};
    if (!m_other_host.isEmpty()) {
        const QString lock = QDir::toNativeSeparators(m_lock_path);
        return QStringLiteral("このフォルダー (%1) は、別のコンピューター「%2」の Pavlune (プロセス番号 %3) が使っている印 %4 があるため使えません。\n"
                              "「%2」で Pavlune がもう動いていないなら (そのコンピューターが止まった、名前が変わったなど)、"
                              "このファイルを削除してから起動し直してください:\n\nrm \"%4\"\n\n"
                              "「%2」でまだ動いているなら、そちらを使ってください。")
            .arg(m_folder, m_other_host)
            .arg(m_other_pid)
            .arg(lock);
    }
    const QString who = m_other_pid > 0 ? QStringLiteral("プロセス番号 %1").arg(m_other_pid) : QStringLiteral("別のプロセス");
    return QStringLiteral("このフォルダー (%1) では Pavlune がすでに動いています (%2)。\n"
                          "同じフォルダーで二つ動かすと、両方が架台を止めようとしてポートを取り合います。"
                          "動いている方のウィンドウを使ってください。別の設定で動かすときは、別のフォルダーから起動してください。")
        .arg(m_folder, who);
}

}  // namespace pavlune
