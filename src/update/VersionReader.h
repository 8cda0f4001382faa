#pragma once

#include "WebReader.h"

// Reads the version page: the newest version's number and the addresses of its release
// notes and its download, from the markers "<!-- version ... -->", "<!-- info "..." -->"
// and "<!-- download "..." -->".
class VersionReader : public WebReader {
    Q_OBJECT
public:
    // A version text longer than this counts as none.
    static constexpr qsizetype MaxVersionLength = 32;

    explicit VersionReader(double timeout, QObject* parent = nullptr);

    void getVersion(const QString& address);
    // 1 when this reader's version is newer than other, -1 when older, 0 when equal.
    int compare(const QString& other) const;

    // Null until read.
    const QString& version() const { return m_version; }
    const QString& info() const { return m_info; }
    const QString& download() const { return m_download; }

    // The page's values, as a load would read them; for the parser's own use and tests.
    void didLoad(Scanner& scanner) override;
    void didFail(const WebError& error) override;

    static int compareVersions(const QString& mine, const QString& other);

signals:
    // Exactly once per getVersion, perhaps before it returns; error is empty on success. A
    // receiver that drops the reader deletes it later, not at once.
    void finished(const QString& error);

private:
    void report(const WebError* error);

    QString m_version;
    QString m_info;
    QString m_download;
};
