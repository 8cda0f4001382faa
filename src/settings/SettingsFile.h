#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

// The owner's settings file (the INI file QSettings reads), changed a key at a time: every
// other line (keys this program does not know, comments, values in another encoding) stays
// byte for byte. A change replaces the file only after the new contents were written whole,
// flushed and read back; otherwise the previous file stays as it was and the reason is given.
class SettingsFile {
public:
    // A settings file is a page of keys; one larger than this is not the owner's, and is
    // neither read nor changed.
    static constexpr qint64 MaxBytes = 1024 * 1024;

    explicit SettingsFile(QString path) : m_path(std::move(path)) {}

    // Sets the keys of the [General] section to these values, as QSettings would write them.
    // False, with *error saying why, when the file could not be saved.
    bool setValues(const QList<QPair<QString, QVariant>>& values, QString* error) const;

    // "key=value" exactly as QSettings writes it into an INI file.
    static QByteArray encodedLine(const QString& key, const QVariant& value);

private:
    QString m_path;
};
