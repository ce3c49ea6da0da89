// A tracking command sent at a set instant on the serial line, prepared
// beforehand so that nothing slow stands between the instant and the bytes.
//
// On a thread of its own the sender waits until shortly before the instant,
// then opens the port as the serial link does (its lock file taken, 9600 8N1)
// and sleeps until the instant on the monotonic clock; at the instant it
// writes the bytes, waits until they have left, and closes the port at once.
// The port is held only for that short while: other programs can use the
// line the rest of the night.
//
// Until the instant the send can be cancelled: the port is closed and nothing
// is written. A cancel that meets the instant is settled one way or the other
// under one atomic step, so the owner always knows for certain whether the
// bytes were handed to the line: the command never goes out twice and is
// never lost between a cancel and a write.
//
// Every start is answered by exactly one finished(), on the owner's thread.
// The sender's thread writes no line to the night's record and takes none of
// its locks: a log line's write, or its sync to the disk, never stands
// between the instant and the bytes. The owner writes the lines once
// finished() has come.
#pragma once

#include "mount/mount_link.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <thread>

namespace pavlune {

// Nanoseconds on the monotonic clock, which no setting of the wall clock
// moves: the clock the instants of a timed send are given on.
qint64 monotonic_ns();

struct timed_send_result {
    enum class outcome {
        sent,          // the bytes went to the line
        not_prepared,  // the port could not be opened beforehand: nothing was written
        failed,        // written at the instant, but the bytes did not all leave
        cancelled,     // cancelled before the instant: nothing was written
    };
    quint64 id = 0;  // the start it answers
    outcome what = outcome::cancelled;
    qint64 sent_at_ns = 0;      // monotonic, when the write returned (sent and failed)
    qint64 sent_at_utc_ms = 0;  // the wall clock read at the same moment
    qint64 drained_at_ns = 0;   // monotonic, when the bytes had left (sent)
    QString failure;            // why, in the user's words (not_prepared and failed)
};

class timed_send : public QObject {
    Q_OBJECT

public:
    // How long before the instant the port is opened, unless told otherwise.
    static constexpr qint64 default_prepare_lead_ns = 1'000'000'000;

    explicit timed_send(QObject *parent = nullptr);
    // Cancels a send that has not reached its instant and waits for the
    // thread, which closes the port within moments (a write already begun
    // ends within the link's send limit).
    ~timed_send() override;
    timed_send(const timed_send &) = delete;
    timed_send &operator=(const timed_send &) = delete;

    // Sends bytes on port's device at at_ns (monotonic_ns()), opening the
    // port prepare_lead_ns before; an instant already past is sent as soon as
    // the port is open. The device is resolved now. Returns the id that
    // finished() will carry, or 0 while an earlier send still stands (not
    // cancelled and not yet finished): one timed send at a time.
    //
    // still_due, when given, is asked on the sender's thread at the instant,
    // just before the write is claimed: false drops the send as a cancel
    // would (nothing written, finished() says cancelled). The owner uses it
    // to look at its own clock, which may have been set meanwhile. It must
    // be quick and safe to call from another thread.
    quint64 start(const mount_link &port, const QByteArray &bytes, qint64 at_ns,
                  qint64 prepare_lead_ns = default_prepare_lead_ns, std::function<bool()> still_due = {});

    // Cancels the latest send if its instant has not come. Returns true when
    // none of its bytes was or will be written (cancelled now, cancelled
    // before, its port could not be opened, or nothing was started); false
    // when the write has begun, in which case finished() says how it went.
    bool cancel();

    // True from start() until the write has been settled (written or not).
    bool pending() const;

signals:
    // The port is open and the sender sleeps until the instant.
    void prepared(quint64 id);
    void finished(const pavlune::timed_send_result &result);

private:
    struct job;
    std::shared_ptr<job> m_job;  // the latest send
    std::thread m_thread;        // its thread, which first waits for the one before
    quint64 m_last_id = 0;
};

}  // namespace pavlune

Q_DECLARE_METATYPE(pavlune::timed_send_result)
