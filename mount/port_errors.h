// Why a serial device could not be used, in the user's words: the reasons
// met most (no such device, no permission, in use) in Japanese, each with
// what to do next.
#pragma once

#include <QSerialPort>
#include <QString>

namespace pavlune {

// The reason for a failed open or write of device, given the serial port's
// error and its system text. A permission error is told apart from a port
// that another program holds by trying the device once more, without
// sending anything.
QString port_failure_reason(QSerialPort::SerialPortError error, const QString &system_text, const QString &device);

}  // namespace pavlune
