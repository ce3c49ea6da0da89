#include "nightlog/night_log.h"

#include <QAtomicPointer>
#include <QFile>
#include <QMetaObject>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pavlune {

namespace {

QAtomicPointer<night_log> g_installed;
QtMessageHandler g_previous = nullptr;
bool g_qt_messages_too = false;

// The categories of this program, whose lines make the night's record.
constexpr char own_prefix[] = "pavlune.";
constexpr std::size_t own_prefix_size = sizeof own_prefix - 1;

void handle_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    night_log *log = g_installed.loadAcquire();
    const char *category = context.category;
    if (log && category && std::strncmp(category, own_prefix, own_prefix_size) == 0) {
        log->write(QString::fromLatin1(category + own_prefix_size), message);
        return;
    }
    if (log && g_qt_messages_too && type != QtFatalMsg) {
        log->to_standard_error(qFormatLogMessage(type, context, message).toLocal8Bit() + '\n');
        return;
    }
    if (g_previous)
        g_previous(type, context, message);
}

// Writes all of bytes; false when the system took less.
bool write_all(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

QString system_reason() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

QString log_stamp(qint64 utc_ms)
{
    const clock_reading r = reading_at(utc_ms);
    const qint64 ms = ((utc_ms % 1000) + 1000) % 1000;
    return QStringLiteral("%1 %2.%3").arg(r.date_text, r.time_text).arg(ms, 3, 10, QLatin1Char('0'));
}

QString log_line(qint64 utc_ms, const QString &part, const QString &event)
{
    // Lines of the event joined by " / "; a box's blank lines, which only
    // space its paragraphs, are left out.
    QString text = event;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    lines.removeIf([](const QString &line) { return line.trimmed().isEmpty(); });
    return QStringLiteral("%1 [%2] %3").arg(log_stamp(utc_ms), part, lines.join(QStringLiteral(" / ")));
}

night_log::night_log(const QDir &folder, clock_source clock) : m_folder(folder), m_clock(std::move(clock))
{
    // When standard error's reader has gone (a pager or tee that ended),
    // the file says so once; its lines go on there.
    m_stderr = std::make_unique<stderr_writer>(m_clock, [this](const QString &reason) {
        write(QStringLiteral("log"),
              QStringLiteral("標準エラー出力に書けなくなりました (%1)。ここから先は %2 にだけ書きます。")
                  .arg(reason, night_log_file_name));
    });
    m_syncer = std::thread([this] { sync_loop(); });
}

night_log::~night_log()
{
    if (m_installed) {
        night_log *self = this;
        if (g_installed.testAndSetOrdered(self, nullptr))
            qInstallMessageHandler(g_previous);
    }
    // Whatever standard error takes now; it is not waited for.
    m_stderr.reset();
    {
        std::lock_guard<std::mutex> lock(m_sync_mutex);
        m_sync_stop = true;
    }
    m_sync_wake.notify_one();
    m_syncer.join();
    QMutexLocker lock(&m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
}

void night_log::install(bool qt_messages_too)
{
    m_installed = true;
    g_qt_messages_too = qt_messages_too;
    g_installed.storeRelease(this);
    QtMessageHandler previous = qInstallMessageHandler(handle_message);
    if (previous != handle_message)
        g_previous = previous;
}

night_log *night_log::installed()
{
    return g_installed.loadAcquire();
}

void night_log::to_standard_error(const QByteArray &bytes)
{
    if (m_stderr)
        m_stderr->put(bytes);
}

bool night_log::drain_standard_error(int timeout_ms)
{
    return !m_stderr || m_stderr->drain(timeout_ms);
}

void night_log::sync_now()
{
    QMutexLocker lock(&m_mutex);
    if (m_fd >= 0)
        ::fdatasync(m_fd);
}

QString night_log::path() const
{
    return m_folder.absoluteFilePath(night_log_file_name);
}

QString night_log::failure() const
{
    QMutexLocker lock(&m_mutex);
    return m_failure;
}

bool night_log::open_locked()
{
    if (m_fd >= 0)
        return true;
    m_fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        if (m_failure.isEmpty())
            m_failure = system_reason();
        return false;
    }
    return true;
}

void night_log::rotate_locked(qint64 incoming)
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return;
    // A log removed or renamed by hand while the program runs: start a new
    // one where the user looks for it.
    const bool gone = st.st_nlink == 0;
    if (!gone && (st.st_size == 0 || st.st_size + incoming <= night_log_rotate_bytes))
        return;
    ::close(m_fd);
    m_fd = -1;
    if (!gone) {
        // The old files move up one (the oldest is replaced), then this one
        // becomes pavlune.log.1. Should a rename fail, the same file is
        // opened again and grows: a longer log beats none.
        auto old_file = [this](int n) {
            return QFile::encodeName(m_folder.absoluteFilePath(night_log_file_name + QLatin1Char('.') + QString::number(n)));
        };
        for (int n = night_log_old_files - 1; n >= 1; --n)
            ::rename(old_file(n).constData(), old_file(n + 1).constData());
        ::rename(QFile::encodeName(path()).constData(), old_file(1).constData());
    }
    open_locked();
}

void night_log::write(const QString &part, const QString &event)
{
    const QByteArray line = log_line(m_clock(), part, event).toUtf8() + '\n';
    // Standard error first: it stays the record when the file cannot be.
    // Only queued here; its own thread writes it. The pre-stop command's
    // output is the file's only: it is the command's, not ours.
    if (part != QLatin1String("command"))
        to_standard_error(line);

    QList<std::pair<QPointer<QObject>, std::function<void(const QString &)>>> tell;
    QString reason;
    {
        QMutexLocker lock(&m_mutex);
        bool written = false;
        if (open_locked()) {
            rotate_locked(line.size());
            if (m_fd >= 0) {
                written = write_all(m_fd, line);
                if (!written) {
                    m_failure = system_reason();
                    // Opened again at the next line: the disk may have room by then.
                    ::close(m_fd);
                    m_fd = -1;
                }
            }
        }
        if (written) {
            std::lock_guard<std::mutex> sync_lock(m_sync_mutex);
            m_sync_pending = true;
        } else if (!m_announced) {
            if (m_failure.isEmpty())
                m_failure = system_reason();
            m_announced = true;
            tell.swap(m_tellers);
            reason = QStringLiteral("記録ファイル %1 に書けません: %2。自動停止はこのまま行われますが、"
                                    "記録は標準エラー出力にしか残りません。このフォルダーに書き込めるようにしてください。")
                         .arg(QDir::toNativeSeparators(path()), m_failure);
            m_failure = reason;
        }
    }
    if (!reason.isEmpty()) {
        emit unwritable(reason);
        for (const auto &[context, f] : tell) {
            if (context)
                QMetaObject::invokeMethod(context, [f = f, reason] { f(reason); }, Qt::QueuedConnection);
        }
        return;
    }
    m_sync_wake.notify_one();
}

void night_log::when_unwritable(QObject *context, std::function<void(const QString &)> tell)
{
    QMutexLocker lock(&m_mutex);
    if (m_announced) {
        const QString reason = m_failure;
        QMetaObject::invokeMethod(context, [tell = std::move(tell), reason] { tell(reason); }, Qt::QueuedConnection);
        return;
    }
    m_tellers.append({QPointer<QObject>(context), std::move(tell)});
}

void night_log::sync_loop()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_sync_mutex);
            m_sync_wake.wait(lock, [this] { return m_sync_pending || m_sync_stop; });
            if (!m_sync_pending && m_sync_stop)
                return;
            m_sync_pending = false;
        }
        // A copy of the descriptor, so a rotation meanwhile closes nothing
        // under the sync.
        int fd = -1;
        {
            QMutexLocker lock(&m_mutex);
            if (m_fd >= 0)
                fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        }
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
    }
}

}  // namespace pavlune
