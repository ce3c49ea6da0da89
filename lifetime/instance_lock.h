// One Pavlune per folder: two copies in one folder would both arm, both
// start the pre-stop command and fight over the port. The lock is the file
// pavlune.lock beside pavlune.ini, held while the program runs; a lock left
// by a copy that crashed is taken over, on a full disk too: its own file is
// written over in place, no other file is made for it.
//
// Beside the file, the running copy holds the folder's name on this
// computer: a Unix socket in the abstract namespace, named after the
// folder's device and inode. No file is made for it, so it holds where
// pavlune.lock cannot be made (a read-only folder, a full disk), and the
// kernel lets it go when the process ends, however it ends: a copy that
// crashed leaves nothing behind.
#pragma once

#include <QDir>
#include <QLockFile>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace pavlune {

inline constexpr char lock_file_name[] = "pavlune.lock";

class instance_lock {
public:
    instance_lock(const instance_lock &) = delete;
    instance_lock &operator=(const instance_lock &) = delete;
    ~instance_lock();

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

    // The process that holds settings_dir at this moment, looked at afresh:
    // 0 when none does (no copy holds its name, and no lock file, or one
    // left by a process that has ended, or by another computer). Asked
    // right before the holder is signalled, so that a process that took
    // its number since is never.
    static qint64 live_holder(const QDir &settings_dir);

    // The folder's name on this computer ("pavlune-folder-" and the
    // folder's device and inode); empty when the folder cannot be looked at.
    static QByteArray folder_name(const QDir &settings_dir);

private:
    // How long a copy that has won the folder's name waits for the lock
    // file a copy refused meanwhile lets go of.
    static constexpr int lock_file_retry_ms = 1000;
    // The warning of a copy that holds its folder without pavlune.lock.
    void say_no_lock_file() const;
    // Takes over the lock file of a holder known to have ended: writes this
    // process's lines over the old ones in place (a full disk has room for
    // them: the file's own block), under an exclusive flock so that two
    // copies starting at once do not both take it. False when another copy
    // took it first or the file could not be written.
    bool take_over(qint64 ended_pid);

    // Takes the folder's name; false when another copy holds it, with
    // m_other_pid set to that copy's process (-1 when not known).
    bool take_folder_name(const QDir &settings_dir, qint64 ended_holder);
    // Lets go of the lock file, taken over or made.
    void let_go_of_lock_file();

    QString m_folder;
    QString m_lock_path;
    QLockFile m_lock;
    qint64 m_other_pid = 0;
    QString m_other_host;  // when the lock was written on another computer
    bool m_no_lock_file = false;  // pavlune.lock could not be made here
    int m_taken_over = -1;  // the lock file taken over, held open (and flocked) while this program runs
    int m_name = -1;  // the folder's name, a listening socket held while this program runs
    std::unique_ptr<QSocketNotifier> m_callers;  // a copy that asked who holds the folder, let go of at once
};

}  // namespace pavlune
