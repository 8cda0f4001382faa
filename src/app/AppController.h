#pragma once

#include "library/ITunesLibrary.h"

#include <QMainWindow>
#include <QStringList>

#include <exception>
#include <memory>

class Desktop;
class QLineEdit;

namespace Ui {
class MainWindow;
}

// The platform services the controller borrows; each must outlive it.
struct AppServices {
    Desktop* desktop = nullptr;
};

// The main window and the heart of the jukebox: start-up, the library and the song
// table, search, and everything the window's controls do.
class AppController : public QMainWindow, public LibraryDelegate {
    Q_OBJECT
public:
    static inline const QString FrameName = QStringLiteral("The Jukewarden Main Window");

    explicit AppController(const AppServices& services, QWidget* parent = nullptr);
    ~AppController() override;

    // Once per process, before the first controller: setting defaults and the random seed.
    static void initialize();

    // Wires the window to the library and starts the jukebox; call once after creation.
    void awakeFromNib();
    void loadLibrary();
    void reload();
    void search(QLineEdit* sender);
    static QStringList searchStrings(const QString& text);
    void didChangeSelection(bool selected) override;

    ITunesLibrary* library() const { return m_library.get(); }
    static QString expandTilde(const QString& path);
    static QString countText(int count, const char* noun);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs a user action; a failed check inside it shows the "Exception" alert.
    template <class Action> void guarded(Action&& action);
    void saveFrame();

    std::unique_ptr<Ui::MainWindow> m_ui;
    AppServices m_services;
    std::unique_ptr<ITunesLibrary> m_library;
};
