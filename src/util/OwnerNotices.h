#pragma once

#include <QObject>
#include <QString>

// What the owner should know that happened away from the window (a file that cannot be
// written, a song skipped, the sound output opened again): each line goes to standard error at
// once, and to whoever listens (the window's message line, while unlocked) on the main thread.
class OwnerNotices : public QObject {
    Q_OBJECT
public:
    static OwnerNotices& instance();
    // From any thread: prints "jukewarden: LINE" and tells the listeners.
    static void tell(const QString& line);

signals:
    void told(const QString& line);

private:
    OwnerNotices() = default;
};
