#pragma once

#include <QString>

// One jukebox per settings file (so, for a user, one jukebox): an exclusive lock on a file in
// the runtime folder ($XDG_RUNTIME_DIR, else a folder of the user's own under /tmp), named
// after the settings file, held as long as this object lives and dropped by the system when
// the process ends, however it ends. It works without any bus, so two kiosks never fight over
// one screen, one queue file or one settings file. The file is never followed through a link.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    enum class Result { Taken, HeldElsewhere, Failed };
    // Takes the lock for this settings file; *why says what failed.
    Result take(const QString& settingsFile, QString* why = nullptr);
    static QString fileFor(const QString& settingsFile);

private:
    int m_fd = -1;
};
