#include "mount/port_errors.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace pavlune {

namespace {

QString no_device()
{
    return QStringLiteral("デバイスがありません。USB シリアルアダプターがつながっているか、"
                          "選んだポート番号が正しいかを確かめてください。");
}

QString no_permission()
{
    return QStringLiteral("このデバイスを使う権限がありません。シリアルポートを使うには dialout グループに入っている"
                          "必要があります: 端末で sudo adduser $USER dialout を実行し、ログインし直してください。");
}

QString in_use()
{
    return QStringLiteral("ほかのプログラムが使用中です。そのプログラムを終えるか、ポートを放してから試してください。");
}

// What opening the device for writing says now, as an error number; 0 when
// it opens. Nothing is sent, and the device is closed again at once.
int open_errno(const QString &device)
{
    const int fd = ::open(device.toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

}  // namespace

QString port_failure_reason(QSerialPort::SerialPortError error, const QString &system_text, const QString &device)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return no_device();
    case QSerialPort::PermissionError: {
        // The serial port says "permission" both for a device the user may
        // not open and for one another program holds (its lock file, or the
        // device opened exclusively): the device itself tells which.
        const int e = open_errno(device);
        if (e == EACCES || e == EPERM)
            return no_permission();
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            return no_device();
        return in_use();
    }
    case QSerialPort::OpenError:
        return in_use();
    default:
        return QStringLiteral("%1。アダプターとケーブルを確かめ、つなぎ直してください。").arg(system_text);
    }
}

}  // namespace pavlune
