/*
 * Marks and watches a file's time of change as a sign of life: touch_heartbeat sets it, and
 * heartbeat_watch reads it each second. The watch emits silent() once the time has stayed the same
 * for the limit, counted on an elapsed timer that restarts with every change.
 */
#include "night/heartbeat.h"

#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

namespace pavlune {

bool touch_heartbeat(const QString &path)
{
    // Both times to now; the file's contents are not touched.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, 0) == 0;
}

heartbeat_watch::heartbeat_watch(const QString &path, int limit_ms, QObject *parent)
    : QObject(parent), m_path(path), m_limit_ms(limit_ms), m_timer(new QTimer(this))
{
    connect(m_timer, &QTimer::timeout, this, &heartbeat_watch::look);
    m_timer->start(1000);
    // The first look comes now, so the count starts at construction rather than a second later.
    look();
}

qint64 heartbeat_watch::silent_for_ms() const
{
    return m_since_change.isValid() ? m_since_change.elapsed() : 0;
}

void heartbeat_watch::look()
{
    const QFileInfo file(m_path);
    if (!file.exists()) {
        m_since_change.invalidate();
        m_last_change = {};
        m_said = false;
        return;
    }
    const QDateTime changed = file.fileTime(QFileDevice::FileModificationTime);
    // A stamp that moved either way, even backwards, counts as a beat and restarts the count.
    if (!m_since_change.isValid() || changed != m_last_change) {
        m_last_change = changed;
        m_since_change.start();
        m_said = false;
        return;
    }
    // m_said holds silent() to one emission per silence. Only a new stamp or the file going away
    // clears it again.
    if (!m_said && m_since_change.elapsed() >= m_limit_ms) {
        m_said = true;
        emit silent();
    }
}

}  // namespace pavlune
