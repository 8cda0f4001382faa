#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

inline const QString TheJukewardenPathKey = QStringLiteral("path");
inline const QString TheJukewardenMaxQueueKey = QStringLiteral("maxQueue");
inline const QString TheJukewardenEmptyKey = QStringLiteral("playEmpty");
inline const QString TheJukewardenBetweenKey = QStringLiteral("playBetween");
inline const QString TheJukewardenBetweenCountKey = QStringLiteral("betweenCount");
inline const QString TheJukewardenShuffleKey = QStringLiteral("shuffle");
inline const QString TheJukewardenFavoriteMusicKey = QStringLiteral("favoriteMusic");
inline const QString TheJukewardenFavoriteOrKey = QStringLiteral("favoriteOr");
inline const QString TheJukewardenVolumeKey = QStringLiteral("volume");
inline const QString TheJukewardenBegKey = QStringLiteral("beg");
inline const QString TheJukewardenDefaultPath =
    QStringLiteral("~/Music/iTunes/iTunes Music Library.xml");

// The owner's settings: typed reads over an INI file (by default the per-user
// ~/.config/Jukewarden/Jukewarden.conf), read again at every call so a change by hand is seen.
// Keys that hold no value answer with the built-in defaults, which are never written. The
// file is written only when a setting changes, one key at a time, atomically (see
// SettingsFile): the owner's comments and keys stay as they are. Writers return false, with
// the reason, when the file could not be saved; changed follows every save that worked.
class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(QString fileName = defaultFileName(), QObject* parent = nullptr);

    static QString defaultFileName();
    static QVariant registeredDefault(const QString& key);
    const QString& fileName() const { return m_fileName; }

    QString path() const;
    int maxQueue() const; // minutes; 0: no limit
    bool playEmpty() const;
    bool playBetween() const;
    int betweenCount() const;
    bool shuffle() const;
    QString favoriteMusic() const;
    bool favoriteOr() const;
    double volume() const; // 0.0 to 1.0
    bool beg() const;

    bool save(const QList<QPair<QString, QVariant>>& values, QString* error = nullptr);
    bool setVolume(double volume, QString* error = nullptr);
    bool stopBegging(QString* error = nullptr);
    bool setInteger(const QString& key, int value, QString* error = nullptr);
    bool setString(const QString& key, const QString& value, QString* error = nullptr);

    // The store's typed reads: stored integers read as booleans, garbage as 0 or false.
    bool boolForKey(const QString& key) const;
    int integerForKey(const QString& key) const;
    float floatForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;

signals:
    // These keys were saved through this object.
    void changed(const QStringList& keys);

private:
    QVariant valueForKey(const QString& key) const;

    QString m_fileName;
};
