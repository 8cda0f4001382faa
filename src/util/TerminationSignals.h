#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// SIGTERM, SIGHUP and SIGINT as a Qt signal on the thread that made this object, so the
// program can put the session back in order before it ends. The handler only writes to a
// pipe; a second signal of the same kind ends the process at once, as if nothing were
// installed. One instance per process.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    TerminationSignals();
    ~TerminationSignals() override;
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    void received(int signal);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
};
