// The night's heartbeat, for the window's guardian. While a night is kept
// on disk, the night's own ticks touch pavlune.night's time of change every
// two seconds; the guardian watches that time. A window whose ticks have
// stopped (its thread held by a display that no longer answers, the
// process stopped) is then seen as gone, and its night is taken up as a
// killed window's is.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QTimer;

namespace pavlune {

// How often the night touches the file, and how long the guardian lets it
// go untouched before it takes the night over.
inline constexpr int heartbeat_interval_ms = 2000;
inline constexpr int heartbeat_silence_limit_ms = 10000;

// Sets the file's time of change to now; false when it could not.
bool touch_heartbeat(const QString &path);

// Watches the file's time of change, once a second, on the elapsed clock
// (a wall clock set back or forward changes the time stamp, which counts as
// a beat). silent() once the file has been there and unchanged for limit_ms;
// while the file is not there (no night kept) nothing is watched.
class heartbeat_watch : public QObject {
    Q_OBJECT

public:
    heartbeat_watch(const QString &path, int limit_ms, QObject *parent = nullptr);

    // How long the file has gone unchanged, in ms (0 while it is not there).
    qint64 silent_for_ms() const;

signals:
    void silent();

private:
    void look();

    QString m_path;
    int m_limit_ms;
    QTimer *m_timer;
    QDateTime m_last_change;
    QElapsedTimer m_since_change;  // invalid while the file is not there
    bool m_said = false;
};

}  // namespace pavlune
