#include "mount/mount_link.h"

#include "mount/port_errors.h"

#include <QDir>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSet>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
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
    m_port = config.port_choice == port_option::other_number ? std::nearbyint(config.other_port) : qint16(config.port_choice);
    m_named = config.serial_device.trimmed();
}

QString mount_link::device() const
{
    const QString now = resolved_device();
    // A night taken up goes where it was armed to, or nowhere: a link that
    // leads now to another device (another adapter, another bridge's
    // pseudo-terminal, a comN that appeared over the built-in port) is not
    // the mount the night was armed for.
    if (!now.isEmpty() && !changed_device().isEmpty())
        return {};
    return now;
}

void mount_link::expect(const port_seen &seen)
{
    m_expected = seen;
    m_expected_port = m_port;
    m_expected_named = m_named;
    // The link was there when the night was armed: gone now, it is a link
    // that vanished, never the built-in port of the same number.
    if (m_named.isEmpty() && !seen.link.isEmpty())
        note_link_seen(QFileInfo(seen.link).absoluteFilePath());
}

bool mount_link::expected_here() const
{
    return m_expected && m_expected_port == m_port && m_expected_named == m_named;
}

port_seen mount_link::seen() const
{
    if (expected_here())
        return *m_expected;
    if (!m_named.isEmpty()) {
        const QString now = QFileInfo(m_named).canonicalFilePath();
        return {m_named, now.isEmpty() ? m_named : now};
    }
    const QString dev = resolved_device();
    if (dev.isEmpty())
        return {};
    const QFileInfo link(link_path(static_cast<int>(m_port)));
    if (link.exists() || link.isSymLink())
        return {link.absoluteFilePath(), dev};
    return {{}, dev};
}

QString mount_link::changed_device() const
{
    // A port chosen by name follows its adapter from one device number to
    // the next: that is what the name is for.
    if (!expected_here() || !m_named.isEmpty() || m_expected->device.isEmpty())
        return {};
    const QString now = resolved_device();
    if (now.isEmpty() || now == m_expected->device)
        return {};
    const QString link = QStringLiteral("com%1").arg(static_cast<int>(m_port));
    if (m_expected->link.isEmpty())
        return QStringLiteral("タイマー実行のときは %1 がなく内蔵のポート %2 に送る夜でしたが、いまは %1 が %3 を指しています。"
                              "引き継いだ夜はタイマー実行のときと違うデバイスには送りません")
            .arg(link, m_expected->device, now);
    return QStringLiteral("%1 の行き先が変わりました (タイマー実行のときは %2、いまは %3)。"
                          "引き継いだ夜はタイマー実行のときと違うデバイスには送りません")
        .arg(link, m_expected->device, now);
}

QString mount_link::no_device_reason() const
{
    if (link_vanished())
        return vanished_link();
    if (const QString changed = changed_device(); !changed.isEmpty())
        return changed + QChar(0x3002);
    return unusable_number();
}

QString mount_link::resolved_device() const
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

std::optional<bool> mount_link::missing_link_was_seen() const
{
    if (!m_named.isEmpty() || !(m_port >= 1 && m_port <= highest_port))
        return std::nullopt;
    const QFileInfo link(link_path(static_cast<int>(m_port)));
    if (link.exists() || link.isSymLink())
        return std::nullopt;
    return link_was_seen(link.absoluteFilePath());
}

bool mount_link::link_vanished() const
{
    return missing_link_was_seen() == true;
}

bool mount_link::built_in_port() const
{
    return missing_link_was_seen() == false;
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
    if (dev.isEmpty() && !changed_device().isEmpty())
        return QStringLiteral("%1 (%2 の行き先が変わりました)").arg(port_name(m_port), link);
    if (dev.isEmpty())
        return port_name(m_port);
    if (!QFileInfo(QDir::current().absoluteFilePath(link)).isSymLink() && dev.startsWith(QLatin1String("/dev/ttyS")))
        // No comN here: the built-in serial port of that number, which is
        // seldom where a mount is. Said wherever the port is named.
        return QStringLiteral("%1 (%2、このフォルダーに %3 はありません)").arg(port_name(m_port), dev, link);
    return QStringLiteral("%1 (%2)").arg(port_name(m_port), dev);
}

QString mount_link::name() const
{
    return m_named.isEmpty() ? port_name(m_port) : m_named;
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
    if (dev.isEmpty() && (link_vanished() || !changed_device().isEmpty()))
        // The reason names the link and what became of it: the port is
        // named bare, so that is said once.
        return QStringLiteral("ポート %1 を開けません: %2").arg(name(), no_device_reason());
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

namespace {

constexpr char acknowledge = '#';

// Reads until count bytes have come or wait_ms has passed since the call.
QByteArray read_answer(QSerialPort &port, int count, int wait_ms)
{
    QByteArray got;
    QDeadlineTimer deadline(wait_ms);
    while (got.size() < count) {
        if (port.bytesAvailable() == 0) {
            const qint64 left = deadline.remainingTime();
            if (left <= 0 || !port.waitForReadyRead(static_cast<int>(left)))
                break;
        }
        got += port.read(count - got.size());
    }
    return got;
}

// What else a mount that answered nonsense is still sending, to show it
// whole: a short wait, a few bytes.
QByteArray rest_of_garble(QSerialPort &port)
{
    return read_answer(port, 14, 100);
}

// Writes bytes and waits until they have left the program, within the
// deadline; false when they have not.
bool write_all(QSerialPort &port, const QByteArray &bytes, const QDeadlineTimer &deadline)
{
    if (port.write(bytes) != bytes.size())
        return false;
    while (port.bytesToWrite() > 0)
        if (deadline.hasExpired() || !port.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            return false;
    return true;
}

QString no_answer_text()
{
    return QStringLiteral("架台からの応答がありません (%1 秒以内に「#」が返りません)").arg(mount_link::answer_wait_ms / 1000);
}

}  // namespace

QString mode_text(quint8 mode)
{
    switch (mode) {
    case 0:
        return QStringLiteral("0 停止");
    case 2:
        return QStringLiteral("2 赤道儀・北");
    case 3:
        return QStringLiteral("3 赤道儀・南");
    default:
        return QStringLiteral("%1 (知らない値)").arg(mode);
    }
}

QString hex_bytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString mount_probe::note() const
{
    if (!failure.isEmpty())
        return failure;
    switch (answers) {
    case mount_answers::echo_and_mode:
        return QStringLiteral("架台が応答しました (追尾モードを知らせます: いまは %1)").arg(mode_text(mode.value_or(0)));
    case mount_answers::echo:
        return QStringLiteral("架台が応答しました (追尾モードは知らせない架台です: 停止は「#」だけで確かめます)");
    case mount_answers::none:
        break;
    }
    if (!garbled.isEmpty())
        return QStringLiteral("送るだけ: 架台の応答が読めません (受信 %1)").arg(hex_bytes(garbled));
    return QStringLiteral("送るだけ: 架台からの応答はありません");
}

mount_probe mount_link::probe_answers() const
{
    mount_probe probe;
    const QString dev = device();
    if (dev.isEmpty()) {
        probe.failure = no_device_reason();
        return probe;
    }
    QSerialPort port;
    configure(port, dev);
    if (!port.open(QIODevice::ReadWrite)) {
        probe.failure = QStringLiteral("ポート %1 を開けません: %2")
                            .arg(description(), port_failure_reason(port.error(), port.errorString(), dev));
        return probe;
    }
    // An answer left over from an earlier exchange is not this one's.
    port.clear(QSerialPort::Input);
    const char echo[2] = {'K', static_cast<char>(echo_byte)};
    if (!write_all(port, QByteArray(echo, 2), QDeadlineTimer(send_limit_ms))) {
        port.close();
        return probe;  // said as no answer: the send itself reports a port that takes nothing
    }
    const QByteArray expected = QByteArray(1, static_cast<char>(echo_byte)) + acknowledge;
    // A command sent just before without waiting for the mount's word (the
    // automatic stop on a mount not asked yet) may have its '#' still on
    // the way: it comes ahead of the echo, and is no part of it.
    const QDeadlineTimer echo_deadline(answer_wait_ms);
    QByteArray all = read_answer(port, 2, answer_wait_ms);
    QByteArray got = all;
    while (got.size() == 2 && got != expected && got.at(0) == acknowledge) {
        got.remove(0, 1);
        const QByteArray more = read_answer(port, 1, int(std::max<qint64>(0, echo_deadline.remainingTime())));
        all += more;
        got += more;
    }
    if (got != expected) {
        if (!all.isEmpty())
            probe.garbled = all + rest_of_garble(port);
        port.close();
        return probe;
    }
    probe.answers = mount_answers::echo;
    if (write_all(port, QByteArrayLiteral("t"), QDeadlineTimer(send_limit_ms))) {
        const QByteArray mode = read_answer(port, 2, answer_wait_ms);
        if (mode.size() == 2 && mode.at(1) == acknowledge) {
            probe.answers = mount_answers::echo_and_mode;
            probe.mode = static_cast<quint8>(mode.at(0));
        }
    }
    port.close();
    return probe;
}

QString mount_link::open_for_command(QSerialPort &port, mount_answers answers, bool listen, QString *device_out) const
{
    const QString dev = device();
    if (device_out)
        *device_out = dev;
    auto failure = [&](const QString &reason) {
        return QStringLiteral("ポート %1 に送れません: %2").arg(description(), reason);
    };
    if (dev.isEmpty() && (link_vanished() || !changed_device().isEmpty()))
        return failure(no_device_reason());
    if (dev.isEmpty())
        return unusable_number();
    configure(port, dev);
    // Opened for reading too only when the mount's word is read.
    const bool reads = answers != mount_answers::none || listen;
    if (!port.open(reads ? QIODevice::ReadWrite : QIODevice::WriteOnly))
        return failure(port_failure_reason(port.error(), port.errorString(), dev));
    return {};
}

QString mount_link::send_tracking(quint8 mode_byte, mount_answers answers, bool listen, mount_reply *reply,
                                  qint64 *left_at, const clock_source &clock) const
{
    // Opening, writing and draining share one time limit, so a device that
    // takes the bytes but never passes them on cannot hold the link.
    const QDeadlineTimer deadline(send_limit_ms);
    QSerialPort port;
    QString dev;
    const QString refused = open_for_command(port, answers, listen, &dev);
    if (!refused.isEmpty())
        return refused;
    return send_on_open_port(port, dev, deadline, mode_byte, answers, listen, reply, left_at, clock);
}

QString mount_link::send_on_open_port(QSerialPort &port, const QString &dev, const QDeadlineTimer &deadline,
                                      quint8 mode_byte, mount_answers answers, bool listen, mount_reply *reply,
                                      qint64 *left_at, const clock_source &clock) const
{
    auto failure = [&](const QString &reason) {
        return QStringLiteral("ポート %1 に送れません: %2").arg(description(), reason);
    };
    auto system_failure = [&](const QSerialPort &port) {
        return failure(port_failure_reason(port.error(), port.errorString(), dev));
    };
    const QString too_slow = QStringLiteral("%1 秒以内に送り終わりません (アダプターが応答しません)。"
                                            "アダプターを抜いて差し直してください。").arg(send_limit_ms / 1000);
    const bool reads = answers != mount_answers::none || listen;
    if (reads)
        port.clear(QSerialPort::Input);  // a late answer to an earlier command is not this one's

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

    if (left_at && clock)
        *left_at = clock();
    // The bytes have left: now the mount's word, if it gives one.
    mount_reply said;
    QString refused;  // why the mount's answer does not confirm the command
    const QString not_confirmed = QStringLiteral("ポート %1 の架台が確認しません: ").arg(description());
    if (!reads) {
        said = {mount_reply::kind::sent_only, QStringLiteral("送るだけ: 架台からの応答はありません")};
    } else {
        const QByteArray got = read_answer(port, 1, answer_wait_ms);
        if (answers == mount_answers::none) {
            // A mount that did not answer at arming: the '#' is only noted.
            if (got == QByteArray(1, acknowledge))
                said = {mount_reply::kind::answered, QStringLiteral("架台が「#」で応答しました")};
            else if (got.isEmpty())
                said = {mount_reply::kind::sent_only, QStringLiteral("送るだけ: 架台からの応答はありません")};
            else
                said = {mount_reply::kind::sent_only, QStringLiteral("送るだけ: 架台の応答が読めません (受信 %1)")
                                                         .arg(hex_bytes(got + rest_of_garble(port)))};
        } else if (got.isEmpty()) {
            refused = no_answer_text() + QStringLiteral("。ケーブルと架台の電源を確かめてください。");
        } else if (got != QByteArray(1, acknowledge)) {
            refused = QStringLiteral("架台の応答が読めません (受信 %1)。").arg(hex_bytes(got + rest_of_garble(port)));
        } else if (answers == mount_answers::echo) {
            said = {mount_reply::kind::confirmed,
                    QStringLiteral("架台が「#」で受け取りを確認しました (追尾モードは知らせない架台です)")};
        } else {
            // The mount tells its tracking mode: it must be the one asked for.
            const QByteArray mode = write_all(port, QByteArrayLiteral("t"), QDeadlineTimer(send_limit_ms))
                                        ? read_answer(port, 2, answer_wait_ms)
                                        : QByteArray();
            const bool tracking_asked = mode_byte != tracking_off;
            if (mode.size() != 2 || mode.at(1) != acknowledge) {
                refused = mode.isEmpty() ? QStringLiteral("追尾モードの問い合わせ (t) に応答がありません。")
                                         : QStringLiteral("追尾モードの問い合わせ (t) への応答が読めません (受信 %1)。")
                                               .arg(hex_bytes(mode + rest_of_garble(port)));
            } else {
                const auto m = static_cast<quint8>(mode.at(0));
                const bool tracking = m == 2 || m == 3;
                if (!tracking_asked && m == 0)
                    said = {mount_reply::kind::confirmed, QStringLiteral("架台が停止を確認しました (追尾モード %1)").arg(mode_text(m))};
                else if (tracking_asked && tracking)
                    said = {mount_reply::kind::confirmed, QStringLiteral("架台が追尾を確認しました (追尾モード %1)").arg(mode_text(m))};
                else
                    refused = (tracking_asked ? QStringLiteral("架台は追尾していません (追尾モード %1)。")
                                              : QStringLiteral("架台は追尾を続けています (追尾モード %1)。"))
                                  .arg(mode_text(m));
            }
        }
    }
    port.close();
    if (!refused.isEmpty())
        return not_confirmed + refused;
    if (reply)
        *reply = said;
    return {};
}

}  // namespace pavlune
