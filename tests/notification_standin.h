// The notification service of the tests' own (notify_standin), run on a
// private session bus: the notifications it was sent, as they come.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

namespace test_support {

// How long a notification may take to come on a busy machine.
inline constexpr int notification_wait_ms = 15000;

class notification_standin {
public:
    bool start()
    {
        m_process.start(QStringLiteral(NOTIFY_STANDIN), {});
        return m_process.waitForStarted(notification_wait_ms) && next().value(0) == QStringLiteral("ready");
    }
    void stop()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    ~notification_standin() { stop(); }
    // The next line, split at its tabs; empty when none comes in time. The
    // program runs meanwhile.
    QStringList next(int timeout_ms = notification_wait_ms)
    {
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < timeout_ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process.waitForReadyRead(10);
        }
        if (!m_process.canReadLine())
            return {};
        return QString::fromUtf8(m_process.readLine()).chopped(1).split(QLatin1Char('\t'));
    }

private:
    QProcess m_process;
};

}  // namespace test_support
