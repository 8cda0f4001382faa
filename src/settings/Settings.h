#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

// The owner's settings: typed reads over an INI file (by default the per-user
// ~/.config/Jukewarden/Jukewarden.conf), read once and kept; the file is read again when it
// changes on disk, so a change by hand is seen (changed names the keys it changed). Keys that
// hold no value answer with the built-in defaults, which are never written. The file is
// written only when a setting changes, one key at a time, atomically (see SettingsFile): the
// owner's comments and keys stay as they are. Writers return false, with the reason, when the
// file could not be saved; changed follows every save that worked.
class Settings : public QObject {
    Q_OBJECT
public:
    // The keys, as the settings file holds them.
    static inline const QString PathKey = QStringLiteral("path");
    static inline const QString MaxQueueKey = QStringLiteral("maxQueue");
    static inline const QString PlayEmptyKey = QStringLiteral("playEmpty");
    static inline const QString PlayBetweenKey = QStringLiteral("playBetween");
    static inline const QString BetweenCountKey = QStringLiteral("betweenCount");
    static inline const QString ShuffleKey = QStringLiteral("shuffle");
    static inline const QString FavoriteMusicKey = QStringLiteral("favoriteMusic");
    static inline const QString FavoriteOrKey = QStringLiteral("favoriteOr");
    static inline const QString VolumeKey = QStringLiteral("volume");
    static inline const QString DonationReminderKey = QStringLiteral("beg");
    static inline const QString MusicFolderKey = QStringLiteral("musicFolder");
    static inline const QString LockAtStartKey = QStringLiteral("lockAtStart");
    static inline const QString RepeatMinutesKey = QStringLiteral("repeatMinutes");
    static inline const QString LevelLoudnessKey = QStringLiteral("levelLoudness");
    static inline const QString CrossfadeSecondsKey = QStringLiteral("crossfadeSeconds");
    static constexpr int MaxCrossfadeSeconds = 12;
    static inline const QString GuestWebKey = QStringLiteral("guestWeb");
    static inline const QString GuestPortKey = QStringLiteral("guestPort");
    static inline const QString FairQueueKey = QStringLiteral("fairQueue");
    static inline const QString GuestLimitKey = QStringLiteral("guestLimit");
    static inline const QString GuestTokenKey = QStringLiteral("guestToken");
    static inline const QString UnlockFullNamesKey = QStringLiteral("unlockFullNames");
    static inline const QString DefaultPath =
        QStringLiteral("~/Music/iTunes/iTunes Music Library.xml");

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
    bool remindsOfDonations() const;
    // Where the library's music lies on this machine; empty: the library file's folder.
    QString musicFolder() const;
    // Whether the jukebox comes up locked, for a machine that starts with nobody at it.
    bool lockAtStart() const;
    // Whether the unlock panel names administrators by full name as well as login; off, a
    // public screen shows logins only.
    bool unlockFullNames() const;
    // A song played this many minutes ago or less is refused; 0: no such rule.
    int repeatMinutes() const;
    // Whether songs play at an even loudness (their ReplayGain, the library's, or measured).
    bool levelLoudness() const;
    // How long an ending song and the next overlap, 0 to 12; 0: gapless.
    int crossfadeSeconds() const;
    // Whether guests may queue from their phones, through the page served on guestPort.
    bool guestWeb() const;
    int guestPort() const; // 1 to 65535
    // Whether guests take turns in the queue; unless set, on while the guest page is.
    bool fairQueue() const;
    // How many songs one guest of the page may have waiting; 0: no such limit.
    int guestLimit() const;
    // The owner's own access token for the guests' page (16 to 64 letters and digits), kept
    // across starts; empty, or anything else: a new random one each start.
    QByteArray guestToken() const;
    // Whether the file holds a token that guestToken refuses.
    bool guestTokenRefused() const;

    // What the owner should know of the file as read: why it was not read at all, and each
    // value that cannot be used with what is used instead ("guestPort=70000 is not a port:
    // using 8080"). Empty when all is well.
    QStringList problems() const;

    bool save(const QList<QPair<QString, QVariant>>& values, QString* error = nullptr);
    bool setVolume(double volume, QString* error = nullptr);
    bool stopDonationReminders(QString* error = nullptr);
    bool setInteger(const QString& key, int value, QString* error = nullptr);
    bool setString(const QString& key, const QString& value, QString* error = nullptr);

    // The store's typed reads: stored integers read as booleans, garbage as 0 or false.
    bool boolValue(const QString& key) const;
    int integerValue(const QString& key) const;
    float floatValue(const QString& key) const;
    QString stringValue(const QString& key) const;

signals:
    // These keys were saved through this object, or changed in the file by someone else.
    void changed(const QStringList& keys);

private:
    QVariant storedValue(const QString& key) const;
    // The file's keys; m_tooLarge says whether it was refused for its size.
    QHash<QString, QVariant> readFile();
    // Keeps these values; the keys whose values differ from those kept before.
    QStringList take(QHash<QString, QVariant> values);
    void watch();
    // Reads the file again (and watches it again); the keys that changed.
    QStringList reread();
    void changedOnDisk();

    QString m_fileName;
    QHash<QString, QVariant> m_values;
    qint64 m_tooLarge = 0; // the size of a file too large to be read; 0: read
    QFileSystemWatcher m_watcher;
};
