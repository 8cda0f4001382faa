#pragma once

#include "settings/Settings.h"
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QWidget>

class QCheckBox;
class QFileDialog;
class QLineEdit;
class QRadioButton;
class QSpinBox;

// The preferences window, in groups (Library, Party rules, Guests' page, Sound, Lock), with a
// control for every setting an owner may set by hand: filled from the settings when made, it
// stores the controls the owner changed each time it closes, then says it closed. Each control
// names its setting in the property "settingKey". The settings are borrowed.
class Preferences : public QWidget {
    Q_OBJECT
public:
    explicit Preferences(Settings* settings, QWidget* parent = nullptr);
    ~Preferences() override;

    // Shows the window, the first time centred over that one (when given).
    void showWindow(const QWidget* over = nullptr);
    void storeChanges();
    // Opens the file chooser on this window; a chosen file replaces the path shown.
    void change();
    void chooserFinished(bool accepted, const QString& filename);
    void reset();
    // Opens a folder chooser; a chosen folder replaces the music folder shown.
    void chooseMusicFolder();
    // The library file chooser while it is open, else null.
    QFileDialog* libraryFileDialog() const { return m_libraryFileDialog; }

signals:
    // Closed, after storing what changed.
    void closed();
    // Closing could not store the changed settings: the file stays as it was.
    void saveFailed(const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void fill();
    // The controls as the settings file would hold them, in a fixed order.
    QList<QPair<QString, QVariant>> shownValues() const;

    void build();

    struct Controls {
        QLineEdit *path, *musicFolder, *favoriteMusic, *guestToken;
        QRadioButton *favoriteAll, *favoriteAny;
        QCheckBox *playEmpty, *playBetween, *shuffle, *levelLoudness, *guestWeb, *fairQueue,
            *lockAtStart, *unlockFullNames, *donationReminder;
        QSpinBox *maxQueue, *between, *repeat, *crossfade, *guestPort, *guestLimit, *volume;
    } m_ui{};
    Settings* m_settings;
    QFileDialog* m_libraryFileDialog = nullptr; // a child of this window while open
    QList<QPair<QString, QVariant>> m_shown;    // as filled in, or as last stored
    bool m_placed = false;                      // centred once; then where the owner puts it
};
