#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <memory>

class QButtonGroup;
class QFileDialog;

namespace Ui {
class Preferences;
}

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

class PreferencesDelegate {
public:
    virtual ~PreferencesDelegate() = default;
    virtual void preferencesDidChange() = 0;
};

// The owner's settings, read from the per-user store at every call (nothing is cached)
// in ~/.config/Jukewarden/Jukewarden.conf. Keys that hold no value answer with the
// registered defaults, which are never written. The file is written only when a setting
// changes, one key at a time, atomically (see SettingsFile): the owner's comments and keys
// stay as they are. Writers return false, with the reason, when the file could not be saved.
// An instance is the preferences window: filled from the settings when made, it stores the
// controls the owner changed each time it closes, then tells its (borrowed) delegate.
class Preferences : public QWidget {
    Q_OBJECT
public:
    explicit Preferences(PreferencesDelegate* aDelegate, QWidget* parent = nullptr);
    ~Preferences() override;

    void showWindow();
    void storeChanges();
    // Opens the file chooser on this window; a chosen file replaces the path shown.
    void change();
    void chooserFinished(bool accepted, const QString& filename);
    void reset();
    QFileDialog* openPanel() const { return m_panel; }

    static void registerDefaults();
    static QVariant registeredDefault(const QString& key);
    static QString fileName();
    static bool save(const QList<QPair<QString, QVariant>>& values, QString* error = nullptr);

    static QString path();
    static int maxQueue();
    static bool playEmpty();
    static bool playBetween();
    static int betweenCount();
    static bool shuffle();
    static QString favoriteMusic();
    static bool favoriteOr();
    static double volume();
    static bool setVolume(double volume, QString* error = nullptr);
    static bool beg();
    static bool stopBegging(QString* error = nullptr);

    // The store's typed reads: stored integers read as booleans, garbage as 0 or false.
    static bool boolForKey(const QString& key);
    static int integerForKey(const QString& key);
    static float floatForKey(const QString& key);
    static QString stringForKey(const QString& key);
    static bool setInteger(const QString& key, int value, QString* error = nullptr);
    static bool setString(const QString& key, const QString& value, QString* error = nullptr);

signals:
    // Closing could not store the changed settings: the file stays as it was.
    void saveFailed(const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();
    static int intValue(const QString& text);
    // The controls as the settings file would hold them, in a fixed order.
    QList<QPair<QString, QVariant>> shownValues() const;

    std::unique_ptr<Ui::Preferences> m_ui;
    PreferencesDelegate* m_delegate;
    QFileDialog* m_panel = nullptr;          // a child of this window while open
    QList<QPair<QString, QVariant>> m_shown; // as filled in, or as last stored
};
