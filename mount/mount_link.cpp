#include "mount/mount_link.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPort>

#include <cmath>

#include <termios.h>

namespace pavlune {

namespace {

// Highest port number the serial control accepts (a signed 16-bit number).
constexpr double highest_port = 32767;
// How long two bytes may take to leave the port before the send counts as failed.
constexpr int write_timeout_ms = 2000;

QString port_name(double port)
{
    return QStringLiteral("COM%1").arg(port, 0, 'f', std::floor(port) == port ? 0 : 3);
}

}  // namespace

void mount_link::open_mount_port(const config_record &config)
{
    // nearbyint rounds halves to even under the default rounding mode.
    m_port = config.port_choice == 4 ? std::nearbyint(config.other_port) : config.port_choice;
}

QString mount_link::device() const
{
    if (!(m_port >= 1 && m_port <= highest_port))
        return {};
    const int n = static_cast<int>(m_port);
    const QFileInfo link(QDir::current().absoluteFilePath(QStringLiteral("com%1").arg(n)));
    if (link.isSymLink())
        return link.symLinkTarget();
    if (link.exists())
        return link.absoluteFilePath();
    return QStringLiteral("/dev/ttyS%1").arg(n - 1);
}

QString mount_link::send_tracking(quint8 mode_byte) const
{
    const QString dev = device();
    if (dev.isEmpty())
        return QStringLiteral("ポート番号 %1 は使えません (1 から 32767 まで)").arg(m_port);

    auto failure = [&](const QString &reason) {
        return QStringLiteral("ポート %1 (%2) に送れません: %3").arg(port_name(m_port), dev, reason);
    };

    QSerialPort port;
    port.setPortName(dev);
    port.setBaudRate(QSerialPort::Baud9600);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    if (!port.open(QIODevice::WriteOnly))
        return failure(port.errorString());

    const char command[2] = {'T', static_cast<char>(mode_byte)};
    if (port.write(command, 2) != 2) {
        const QString reason = port.errorString();
        port.close();
        return failure(reason);
    }
    // Both bytes must leave the program and the driver before the port closes.
    while (port.bytesToWrite() > 0) {
        if (!port.waitForBytesWritten(write_timeout_ms)) {
            const QString reason = port.error() == QSerialPort::TimeoutError
                                     ? QStringLiteral("送信が終わりません")
                                     : port.errorString();
            port.close();
            return failure(reason);
        }
    }
    ::tcdrain(static_cast<int>(port.handle()));
    port.close();
    return {};
}

}  // namespace pavlune
