#pragma once

#include "WebReader.h"

#include <QObject>
#include <QString>

#include <chrono>

// Reads the version page: the newest version's number and the addresses of its release
// notes and its download, from the markers "<!-- version ... -->", "<!-- info "..." -->"
// and "<!-- download "..." -->".
class VersionReader : public QObject {
    Q_OBJECT
public:
    // A version text longer than this counts as none.
    static constexpr qsizetype MaxVersionLength = 32;

    // What a version page says; error is empty when it says all of it.
    struct Page {
        QString version, info, download;
        QString error;
    };

    explicit VersionReader(std::chrono::milliseconds timeout, QObject* parent = nullptr);

    void getVersion(const QString& address);
    // 1 when this reader's version is newer than other, -1 when older, 0 when equal.
    int compare(const QString& other) const;

    // Null until read.
    const QString& version() const { return m_page.version; }
    const QString& info() const { return m_page.info; }
    const QString& download() const { return m_page.download; }

    // Reads a version page's text.
    static Page parse(const QString& text);
    static int compareVersions(const QString& mine, const QString& other);

signals:
    // Exactly once per getVersion, perhaps before it returns; error is empty on success. A
    // receiver that drops the reader deletes it later, not at once.
    void finished(const QString& error);

private:
    WebReader m_web;
    Page m_page;
};
