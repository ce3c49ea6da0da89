// An X server of the test's own, for the real window.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>

namespace test_support {

// Starts an X server of the test's own (Xvfb) with one screen of the given
// size ("640x480x24") and returns its display (":N"), empty when it did not
// come up within a minute. -noreset: a server resets when its last client
// leaves, and the reset drops a client still in its handshake; an xdotool
// that looks and leaves while the window is connecting would cut the
// window off.
inline QString start_x_server(QProcess &server, const QString &screen)
{
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                          QStringLiteral("-noreset")});
    if (!server.waitForStarted())
        return QString();
    QElapsedTimer t;
    t.start();
    while (!server.canReadLine() && t.elapsed() < 60000 && server.state() == QProcess::Running)
        server.waitForReadyRead(100);
    if (!server.canReadLine()) {
        qWarning("the X server gave no display within %lld ms: %s", qint64(t.elapsed()),
                 server.readAllStandardError().constData());
        return QString();
    }
    return QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed());
}

}  // namespace test_support
