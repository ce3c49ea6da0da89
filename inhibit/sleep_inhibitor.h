// Keeps the computer from sleeping while the auto-stop is armed: a sleep
// and idle lock taken from systemd-logind on the system bus. logind hands
// back a file descriptor; the lock lasts until that descriptor is closed,
// by release(), by this object's end, or by the kernel when the program
// ends however it ends.
//
// Where there is no system bus or no logind (a container, another init) the
// program goes on without the lock: unavailable() says so once, in words
// for the user, and a line goes to the night's record.
#pragma once

#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

namespace pavlune {

class sleep_inhibitor : public QObject {
    Q_OBJECT

public:
    explicit sleep_inhibitor(QObject *parent = nullptr);
    ~sleep_inhibitor() override;

    // Asks logind for the lock, without waiting for the answer. Asking
    // again while it is held or asked for changes nothing.
    void hold();
    // Gives the lock back at once; an answer still on its way is dropped
    // when it comes.
    void release();

    // True while logind's descriptor is in hand.
    bool held() const { return m_fd >= 0; }
    // True while the bus is being reached or logind's answer is awaited.
    bool asking() const { return m_reaching || m_pending != nullptr; }

signals:
    // The lock could not be taken: a short note for the user, sent at most
    // once in this object's life.
    void unavailable(const QString &note);

private:
    // Asks logind, the bus reached.
    void ask();
    void answered(QDBusPendingCallWatcher *call);
    void report_unavailable(const QString &reason);

    QString m_connection_name;
    bool m_wanted = false;
    bool m_reaching = false;   // the system bus is being reached
    bool m_connected = false;  // this object's connection was made
    bool m_reported = false;
    QDBusPendingCallWatcher *m_pending = nullptr;
    int m_fd = -1;
};

}  // namespace pavlune
