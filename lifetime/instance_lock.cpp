#include "lifetime/instance_lock.h"

#include "lifetime/guardian.h"
#include "nightlog/log.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pavlune {

namespace {

// The lock file's lines: the process id, the program's name, the computer's
// name, the machine's and the boot's ids, as QLockFile writes them.
struct lock_lines {
    qint64 pid = 0;
    QString app;
    QString host;
};

lock_lines parse_lock(const QByteArray &bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    lock_lines l;
    l.pid = lines.value(0).toLongLong();
    l.app = QString::fromUtf8(lines.value(1));
    l.host = QString::fromUtf8(lines.value(2));
    return l;
}

lock_lines read_lock(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? parse_lock(f.read(4096)) : lock_lines{};
}

bool this_computer(const QString &host)
{
    return host.isEmpty() || host == QSysInfo::machineHostName();
}

// The process runs and is still the program that wrote the lock: not
// ended and waiting to be collected, and (where its program can be read)
// the same program, not another that took its number since.
bool still_the_holder(qint64 pid, const QString &app)
{
    if (!process_running(pid))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray s = stat.readAll();
        const qsizetype paren = s.lastIndexOf(')');
        if (paren > 0 && s.mid(paren + 2, 1) == "Z")
            return false;
    }
    QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (exe.isEmpty() || app.isEmpty())
        return true;  // not ours to read: counted as running
    exe = QFileInfo(exe.remove(QStringLiteral(" (deleted)"))).fileName();
    return exe == app;
}

// The folder's name as an address in the abstract namespace: a name of
// the kernel's, no file (its first byte is 0).
socklen_t abstract_address(const QByteArray &name, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const size_t n = std::min(size_t(name.size()), sizeof addr->sun_path - 1);
    std::memcpy(addr->sun_path + 1, name.constData(), n);
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The process that holds the folder's name, asked through the name itself:
// its process id as the kernel gives it. 0 when no copy listens on it (none
// holds it, or one is between taking it and listening); -1 when one holds
// it but its number cannot be known (it has many callers waiting, say, or
// runs in another process namespace).
qint64 name_holder(const QByteArray &name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr;
    const socklen_t len = abstract_address(name, &addr);
    qint64 pid = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0) {
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred.pid > 0)
            pid = cred.pid;
    } else if (errno == ECONNREFUSED) {
        pid = 0;
    }
    ::close(fd);
    return pid;
}

}  // namespace

instance_lock::instance_lock(const QDir &settings_dir) : instance_lock(settings_dir, 0)
{
}

instance_lock::~instance_lock()
{
    // The file first, then the name: a copy that takes the name next finds
    // the folder's lock file already gone.
    m_callers.reset();
    let_go_of_lock_file();
    if (m_name >= 0)
        ::close(m_name);
}

void instance_lock::let_go_of_lock_file()
{
    m_lock.unlock();
    if (m_taken_over < 0)
        return;
    // Removed only while it still names this process.
    char buf[64] = {};
    const ssize_t n = ::pread(m_taken_over, buf, sizeof buf - 1, 0);
    if (n > 0 && parse_lock(QByteArray(buf, int(n))).pid == QCoreApplication::applicationPid())
        ::unlink(QFile::encodeName(m_lock_path).constData());
    ::close(m_taken_over);
    m_taken_over = -1;
}

QByteArray instance_lock::folder_name(const QDir &settings_dir)
{
    // The folder itself, by its device and inode, not by the path it was
    // reached by: through a symbolic link or a bind mount it is the same
    // folder, with the same pavlune.lock.
    struct stat st {};
    if (::stat(QFile::encodeName(settings_dir.absolutePath()).constData(), &st) != 0)
        return {};
    return QByteArrayLiteral("pavlune-folder-") + QByteArray::number(quint64(st.st_dev), 16) + '-'
           + QByteArray::number(quint64(st.st_ino), 16);
}

bool instance_lock::take_folder_name(const QDir &settings_dir, qint64 ended_holder)
{
    const QByteArray name = folder_name(settings_dir);
    auto cannot = [this](int error) {
        // As with a lock file that cannot be made: the program runs, but a
        // second copy is not caught by the name.
        qCWarning(lc_start).noquote() << QStringLiteral("フォルダー %1 の印を取れません (%2)。")
                                             .arg(m_folder, QString::fromLocal8Bit(std::strerror(error)));
        return true;
    };
    if (name.isEmpty())
        return cannot(errno);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Close-on-exec: a command this program starts never holds the
        // folder after this program has ended.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return cannot(errno);
        sockaddr_un addr;
        const socklen_t len = abstract_address(name, &addr);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 && ::listen(fd, 16) == 0) {
            m_name = fd;
            // A copy that asks who holds the folder waits in the queue
            // until let go of: each is let go of at once, so the queue has
            // room for the next.
            if (QAbstractEventDispatcher::instance(QThread::currentThread())) {
                m_callers = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
                QObject::connect(m_callers.get(), &QSocketNotifier::activated, m_callers.get(), [fd] {
                    for (int caller; (caller = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                        ::close(caller);
                });
            }
            return true;
        }
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            return cannot(error);
        const qint64 pid = name_holder(name);
        // No one listens: the copy that held it has just let it go, or is
        // between taking it and listening. An ended holder's own number:
        // a command it was starting holds its descriptors for a moment,
        // until that command's program begins and they close.
        if ((pid == 0 || (pid == ended_holder && ended_holder > 0)) && waited.elapsed() < 2000) {
            QThread::msleep(10);
            continue;
        }
        if (pid > 0) {
            m_other_pid = pid;
        } else {
            // Its number from the lock file, where it names another copy
            // that runs.
            const lock_lines l = read_lock(m_lock_path);
            m_other_pid = l.pid > 0 && l.pid != QCoreApplication::applicationPid() && this_computer(l.host)
                                  && still_the_holder(l.pid, l.app)
                              ? l.pid
                              : -1;
        }
        return false;
    }
}

qint64 instance_lock::live_holder(const QDir &settings_dir)
{
    if (const QByteArray name = folder_name(settings_dir); !name.isEmpty())
        if (const qint64 pid = name_holder(name); pid > 0)
            return pid;
    const lock_lines l = read_lock(settings_dir.absoluteFilePath(QLatin1String(lock_file_name)));
    if (l.pid <= 0 || !this_computer(l.host) || !still_the_holder(l.pid, l.app))
        return 0;
    return l.pid;
}

bool instance_lock::take_over(qint64 ended_pid)
{
    const int fd = ::open(QFile::encodeName(m_lock_path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // One copy at a time; a copy that holds it so is taking it over now.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Still the ended holder's, now that no one else can write it?
    char old[4096];
    const ssize_t n = ::pread(fd, old, sizeof old, 0);
    if (n <= 0 || parse_lock(QByteArray(old, int(n))).pid != ended_pid) {
        ::close(fd);
        return false;
    }
    const QByteArray mine = QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                            + QCoreApplication::applicationName().toUtf8() + '\n'
                            + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n'
                            + QSysInfo::bootUniqueId() + '\n';
    // Written over the old lines, in the block the file has already: on a
    // full disk there is no room for a new file, nor for QLockFile's .rmlock
    // beside it.
    if (::pwrite(fd, mine.constData(), size_t(mine.size()), 0) != mine.size()
        || ::ftruncate(fd, mine.size()) != 0) {
        ::close(fd);
        return false;
    }
    ::fsync(fd);
    m_taken_over = fd;
    return true;
}

instance_lock::instance_lock(const QDir &settings_dir, qint64 ended_holder)
    : m_folder(QDir::toNativeSeparators(settings_dir.absolutePath())),
      m_lock_path(settings_dir.absoluteFilePath(QLatin1String(lock_file_name))),
      m_lock(m_lock_path)
{
    // A running Pavlune holds its lock all night: never stale by age, only
    // when the process that wrote it is gone.
    m_lock.setStaleLockTime(0);
    if (m_lock.tryLock()) {
        if (!take_folder_name(settings_dir, ended_holder))
            let_go_of_lock_file();
        return;
    }
    if (m_lock.error() == QLockFile::LockFailedError) {
        // Read here rather than through QLockFile, which gives nothing for
        // a lock whose process has ended.
        const lock_lines held = read_lock(m_lock_path);
        const QString host = held.host, app = held.app;
        m_other_pid = held.pid > 0 ? held.pid : -1;  // -1: held, by whom is not known
        // A lock written on another computer (a folder on a shared disk, a
        // renamed host) cannot be checked from here: whether its process
        // still runs is known only there.
        if (!host.isEmpty() && host != QSysInfo::machineHostName())
            m_other_host = host;
        if (!m_other_host.isEmpty() || (m_other_pid > 0 && m_other_pid != ended_holder && still_the_holder(m_other_pid, app)))
            return;
        if (m_other_pid <= 0) {
            // A lock file that names no process: another copy is writing it
            // this moment, or could not (no room on the disk). The folder's
            // name decides, and names the copy that holds it.
            m_other_pid = 0;
            m_no_lock_file = true;
            if (!take_folder_name(settings_dir, ended_holder))
                return;
            // This copy holds the folder now. A copy that was writing the
            // lock file lets go of it as it is refused: taken then. One
            // that could not write it leaves none to take (a full disk).
            if (m_lock.tryLock(lock_file_retry_ms)) {
                m_no_lock_file = false;
                return;
            }
            say_no_lock_file();
            return;
        }
        // Its holder has ended, and the lock is still there: QLockFile
        // could not remove it (no room for its .rmlock on a full disk,
        // say), or the holder ended so lately that the system still lists
        // it. Taken over in place; or, with room on the disk, the usual way.
        if (take_over(m_other_pid) || (m_lock.removeStaleLockFile() && m_lock.tryLock())) {
            m_other_pid = 0;
            if (!take_folder_name(settings_dir, ended_holder))
                let_go_of_lock_file();
            return;
        }
        const lock_lines now = read_lock(m_lock_path);
        if (now.pid != m_other_pid) {
            // Another copy took it meanwhile: it is the holder now.
            if (now.pid > 0)
                m_other_pid = now.pid;
            return;
        }
        // Still the ended holder's, and it can be neither written over nor
        // removed (the folder was made read-only since): the folder's name
        // holds it, as where no lock file can be made.
        m_other_pid = 0;
    }
    // The folder cannot hold a lock file (a read-only folder, a full disk).
    // The folder's name alone holds it: the program runs, the only copy in
    // the folder on this computer.
    m_no_lock_file = true;
    if (take_folder_name(settings_dir, ended_holder))
        say_no_lock_file();
}

void instance_lock::say_no_lock_file() const
{
    qCWarning(lc_start).noquote()
        << QStringLiteral("フォルダー %1 に %2 を作れません。このコンピューターで同じフォルダーから起動する二つ目の Pavlune は断りますが、"
                          "別のコンピューターから同じフォルダーを使う Pavlune には気づけません。")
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
    QString why = QStringLiteral("このフォルダー (%1) では Pavlune がすでに動いています (%2)。\n"
                                 "同じフォルダーで二つ動かすと、両方が架台を止めようとしてポートを取り合います。"
                                 "動いている方のウィンドウを使ってください。別の設定で動かすときは、別のフォルダーから起動してください。")
                      .arg(m_folder, who);
    if (m_no_lock_file)
        why += QStringLiteral("\n(このフォルダーには %1 を作れません。書き込めないフォルダーか、空きのないディスクです。)")
                   .arg(QLatin1String(lock_file_name));
    return why;
}

}  // namespace pavlune
