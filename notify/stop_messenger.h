// Word of the automatic stop, where the observer is: a desktop
// notification on the session bus, and an optional command of the user's
// started after the stop with its outcome in the environment, so a message
// can reach a phone or a mailbox with the tool the user already has.
#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>


namespace pavlune {

class child_watch;

Q_DECLARE_LOGGING_CATEGORY(lc_notify)  // word of the stop: notifications, the after-stop command

// How the night's automatic stop came out, as the after-stop command is
// told (PAVLUNE_RESULT).
enum class stop_result {
    stopped,   // the stop went through
    failed,    // the first send failed; tries go on every 5 seconds
    given_up,  // ten minutes of tries did not get it through
};
QString result_name(stop_result result);

struct stop_news {
    stop_result result = stop_result::stopped;
    qint64 at_utc_ms = 0;  // when the stop went through or the send failed
    QString link;          // the mount's link, as the window names it
    QString reason;        // why it did not go through; empty when it did
    // The mount's word on a stop that went through ("停止を確認しました
    // (追尾モード 0 停止)", "送るだけ: 架台からの応答はありません"), and
    // whether it confirmed the stop; empty for a link that has none (INDI).
    QString mount_said;
    bool confirmed = false;
    // What ended the night (PAVLUNE_LIMIT: time, transit, offset,
    // hour_angle, dawn, unsafe) and the same in words (指定時刻 21:30, 夜明け
    // 航海薄明 (-12°), 空の危険 (Rain: Alert)); empty for news that is not of
    // a stop's limit.
    QString limit;
    QString limit_words;
};

// PAVLUNE_REASON for the news: why the stop did not go through; for one
// that did, the mount's confirmation, or nothing when it was only sent.
QString reason_told(const stop_news &news);

// The notification's title and text for the news.
QString notification_summary(const stop_news &news);
QString notification_body(const stop_news &news);

class stop_messenger : public QObject {
    Q_OBJECT

public:
    explicit stop_messenger(QObject *parent = nullptr);
    // Waits a little for after-stop commands still running (a message on
    // its way to a phone), so their end is in the log; one that takes
    // longer runs on.
    ~stop_messenger() override;

    // The command line started after each outcome; empty for none. Split
    // into words as a shell splits them, with no shell in between.
    void set_after_stop(const QString &command_line) { m_after_stop = command_line; }

    // Tells the news: the notification, then the command.
    void tell(const stop_news &news);

    // A warning that cannot wait for the stop (the telescope's pointing
    // lost while the stop depends on it): a critical notification, which
    // stays until seen; no after-stop command.
    void warn(const QString &summary, const QString &body);
    // After-stop commands still running.
    int running() const;

private:
    void notify(const stop_news &news);
    // A notification as the desktop is asked to show it; what: the
    // notification in a word, for the log line that it was shown.
    struct notice {
        QString summary;
        QString body;
        bool urgent = false;
        QString what;
    };
    void queue_notification(const notice &n);
    // Sends the notifications waiting, in their order, once the session bus
    // is reached (or says why not).
    void bus_reached(const QString &failure);
    void send_notification(const notice &n);
    void run_after_stop(const stop_news &news);
    void no_notifications(const QString &why);

    QString m_after_stop;
    bool m_said_no_notifications = false;
    // Notifications waiting for the session bus to be reached, and whether
    // it is being reached now.
    QList<notice> m_waiting;
    bool m_reaching = false;
    QList<QPointer<child_watch>> m_commands;
};

}  // namespace pavlune
