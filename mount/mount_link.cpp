#include "mount/mount_link.h"

#include "mount/port_errors.h"

#include <QDir>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSet>
#include <QSerialPort>
#include <QThread>

#include <cmath>

#include <sys/ioctl.h>
#include <termios.h>

namespace pavlune {

namespace {

// Highest port number the serial control accepts (a signed 16-bit number).
constexpr double highest_port = 32767;
// How long two bytes may take to leave the port before the send counts as failed.
constexpr int write_timeout_ms = 2000;

QString plain_port(double port)
{
    return QString::number(port, 'f', std::floor(port) == port ? 0 : 3);
}

QString port_name(double port)
{
    return QStringLiteral("COM") + plain_port(port);
}

// The comN links seen in this run, by their full path. A link that was
// there and is gone (a bridge that ended, an adapter unplugged, whose by-id
// link udev removed) must not quietly turn into the built-in port of the
// same number: the mount is not there.
QMutex links_seen_mutex;
QSet<QString> links_seen;

void note_link_seen(const QString &path)
{
    QMutexLocker lock(&links_seen_mutex);
    links_seen.insert(path);
}

bool link_was_seen(const QString &path)
{
    QMutexLocker lock(&links_seen_mutex);
    return links_seen.contains(path);
}

QString link_path(int n)
{
    return QDir::current().absoluteFilePath(QStringLiteral("com%1").arg(n));
}

}  // namespace

void mount_link::open_mount_port(const config_record &config)
{
    // nearbyint rounds halves to even under the default rounding mode.
    m_port = config.port_choice == 4 ? std::nearbyint(config.other_port) : config.port_choice;
    m_named = config.serial_device.trimmed();
}

QString mount_link::device() const
{
    if (!m_named.isEmpty())
        return m_named;
    if (!(m_port >= 1 && m_port <= highest_port))
        return {};
    const int n = static_cast<int>(m_port);
    const QFileInfo link(link_path(n));
    if (link.isSymLink()) {
        note_link_seen(link.absoluteFilePath());
        return link.symLinkTarget();
    }
    if (link.exists()) {
        note_link_seen(link.absoluteFilePath());
        return link.absoluteFilePath();
    }
    if (link_was_seen(link.absoluteFilePath()))
        return {};  // gone: see link_vanished()
    return QStringLiteral("/dev/ttyS%1").arg(n - 1);
}

bool mount_link::link_vanished() const
{
    if (!m_named.isEmpty())
        return false;
    if (!(m_port >= 1 && m_port <= highest_port))
        return false;
    const QFileInfo link(link_path(static_cast<int>(m_port)));
    return !link.exists() && !link.isSymLink() && link_was_seen(link.absoluteFilePath());
}

bool mount_link::built_in_port() const
{
    if (!m_named.isEmpty())
        return false;
    if (!(m_port >= 1 && m_port <= highest_port))
        return false;
    const QFileInfo link(link_path(static_cast<int>(m_port)));
    return !link.exists() && !link.isSymLink() && !link_was_seen(link.absoluteFilePath());
}

QString mount_link::vanished_link() const
{
    return QStringLiteral("com%1 のリンクがなくなりました。アダプターを差し直すか、リンクを作り直してください。")
        .arg(static_cast<int>(m_port));
}

QString mount_link::description() const
{
    if (!m_named.isEmpty()) {
        // The stable name and the device it leads to now, when it is there.
        const QFileInfo named(m_named);
        const QString now = named.isSymLink() ? named.canonicalFilePath() : QString();
        return now.isEmpty() ? m_named : QStringLiteral("%1 (%2)").arg(m_named, now);
    }
    const QString dev = device();
    const QString link = QStringLiteral("com%1").arg(static_cast<int>(m_port));
    if (dev.isEmpty() && link_vanished())
        return QStringLiteral("%1 (%2 のリンクがなくなりました)").arg(port_name(m_port), link);
    if (dev.isEmpty())
        return port_name(m_port);
    if (!QFileInfo(QDir::current().absoluteFilePath(link)).isSymLink() && dev.startsWith(QLatin1String("/dev/ttyS")))
        // No comN here: the built-in serial port of that number, which is
        // seldom where a mount is. Said wherever the port is named.
        return QStringLiteral("%1 (%2、このフォルダーに %3 はありません)").arg(port_name(m_port), dev, link);
    return QStringLiteral("%1 (%2)").arg(port_name(m_port), dev);
}

QString mount_link::unusable_number() const
{
    return QStringLiteral("ポート番号 %1 は使えません。その他の番号には 1 から 32767 までの整数を入れてください。")
        .arg(plain_port(m_port));
}

namespace {

// The serial port with the line settings, not yet opened.
void configure(QSerialPort &port, const QString &device)
{
    port.setPortName(device);
    port.setBaudRate(QSerialPort::Baud9600);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
}

}  // namespace

QString mount_link::check_port() const
{
    const QString dev = device();
    if (dev.isEmpty() && link_vanished())
        return QStringLiteral("ポート %1 を開けません: %2").arg(description(), vanished_link());
    if (dev.isEmpty())
        return unusable_number();
    QSerialPort port;
    configure(port, dev);
    if (!port.open(QIODevice::WriteOnly))
        return QStringLiteral("ポート %1 を開けません: %2")
            .arg(description(), port_failure_reason(port.error(), port.errorString(), dev));
    port.close();
    return {};
}

QString mount_link::send_tracking(quint8 mode_byte) const
{
    const QString dev = device();
    auto failure = [&](const QString &reason) {
        return QStringLiteral("ポート %1 に送れません: %2").arg(description(), reason);
    };
    if (dev.isEmpty() && link_vanished())
        return failure(vanished_link());
    if (dev.isEmpty())
        return unusable_number();

    auto system_failure = [&](const QSerialPort &port) {
        return failure(port_failure_reason(port.error(), port.errorString(), dev));
    };
    const QString too_slow = QStringLiteral("%1 秒以内に送り終わりません (アダプターが応答しません)。"
                                            "アダプターを抜いて差し直してください。").arg(send_limit_ms / 1000);

    // Opening, writing and draining share one time limit, so a device that
    // takes the bytes but never passes them on cannot hold the link.
    QDeadlineTimer deadline(send_limit_ms);
    QSerialPort port;
    configure(port, dev);
    if (!port.open(QIODevice::WriteOnly))
        return system_failure(port);

    const char command[2] = {'T', static_cast<char>(mode_byte)};
    if (port.write(command, 2) != 2) {
        const QString reason = system_failure(port);
        port.close();
        return reason;
    }
    // Both bytes must leave the program ...
    while (port.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !port.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            const QString reason = port.error() == QSerialPort::TimeoutError || deadline.hasExpired()
                                     ? failure(too_slow)
                                     : system_failure(port);
            port.clear(QSerialPort::Output);
            port.close();
            return reason;
        }
    }
    // ... and the driver's output queue before the port closes. tcdrain has
    // no time limit, so the queue is watched instead.
    const int fd = static_cast<int>(port.handle());
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (deadline.hasExpired()) {
            // Dropped, so that closing does not wait for them either.
            ::tcflush(fd, TCOFLUSH);
            port.close();
            return failure(too_slow);
        }
        QThread::msleep(2);
    }
    port.close();
    return {};
}

}  // namespace pavlune
