/*
 * Lists the serial ports a user can choose from, gives the status word for each mount state, and
 * supplies the default park(), which always answers with a refusal. Port names prefer the stable
 * by-id link over the raw device.
 */
#include "mount/tracking_link.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSerialPortInfo>

#include <QMetaObject>

namespace pavlune {

std::vector<named_port> serial_ports_by_name()
{
    QMap<QString, QString> stable;  // device -> its by-id link
    const QDir by_id(QStringLiteral("/dev/serial/by-id"));
    // canonicalFilePath() resolves each by-id symlink to the device it leads to, so the map's keys
    // match systemLocation() below.
    for (const QFileInfo &link : by_id.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        stable.insert(link.canonicalFilePath(), link.absoluteFilePath());
    std::vector<named_port> ports;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        const QString path = stable.value(port.systemLocation(), port.systemLocation());
        // A port with no by-id link, no description and no manufacturer is taken for a built-in
        // port with no device behind it, and left out.
        if (path == port.systemLocation() && port.description().isEmpty() && port.manufacturer().isEmpty())
            continue;
        ports.push_back({port.description().isEmpty() ? port.portName() : port.description(), path});
    }
    return ports;
}

QString mount_state_word(mount_state state)
{
    switch (state) {
    case mount_state::unheard:
        return {};
    case mount_state::no_connection:
        return QStringLiteral("接続なし");
    case mount_state::no_device:
        return QStringLiteral("装置なし");
    case mount_state::not_connected:
        return QStringLiteral("未接続");
    case mount_state::tracking:
        return QStringLiteral("追尾中");
    case mount_state::stopped:
        return QStringLiteral("停止中");
    case mount_state::parked:
        return QStringLiteral("パーク");
    case mount_state::unknown:
        return QStringLiteral("不明");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

void tracking_link::park()
{
    // Said from the event loop, as every link's results are.
    QMetaObject::invokeMethod(this, [this] {
        // Queued, so parked() never arrives inside the caller's own park() call.
        emit parked(QStringLiteral("%1 ではパークできません").arg(description()));
    }, Qt::QueuedConnection);
}

}  // namespace pavlune
