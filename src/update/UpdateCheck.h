#pragma once

#include <QObject>
#include <QString>

class VersionReader;

// Whether the product page offers a version newer than ours: one check at a time, read without
// holding the window; the window asks for it at start and decides what to offer.
class UpdateCheck : public QObject {
    Q_OBJECT
public:
    explicit UpdateCheck(QObject* parent = nullptr);

    // Reads the product page; available follows when it names a newer version, finished
    // either way. A check asked while one runs is that one.
    void start(const QString& productPage, const QString& myVersion);

signals:
    void available(const QString& version, const QString& download, const QString& info);
    void finished();

private:
    VersionReader* m_reader = nullptr; // a child while the check runs
};
