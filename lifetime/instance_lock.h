// One Pavlune per folder: two copies in one folder would both arm, both
// start the pre-stop command and fight over the port. The lock is the file
// pavlune.lock beside pavlune.ini, held while the program runs; a lock left
// by a copy that crashed is taken over.
#pragma once

#include <QDir>
#include <QLockFile>
#include <QString>

namespace pavlune {

inline constexpr char lock_file_name[] = "pavlune.lock";

class instance_lock {
public:
    explicit instance_lock(const QDir &settings_dir);
    // The same, taking the lock over from ended_holder, a process known to
    // have ended (the guardian saw the window's process end): its lock is
    // taken even before its parent has collected it, while the system
    // still lists it.
    instance_lock(const QDir &settings_dir, qint64 ended_holder);

    // True when another Pavlune holds the folder; refusal() then says so.
    bool held_elsewhere() const { return m_other_pid != 0; }
    // Why this start must end, naming the other copy's process id and what
    // to do (for a lock from another computer, that computer, the lock file
    // and how to remove it); empty when it may go on.
    QString refusal() const;
    // The process that holds the folder, when known (0 when this one does).
    qint64 holder() const { return m_other_pid > 0 ? m_other_pid : 0; }

private:
    QString m_folder;
    QString m_lock_path;
    QLockFile m_lock;
    qint64 m_other_pid = 0;
    QString m_other_host;  // when the lock was written on another computer
};

}  // namespace pavlune
