#pragma once

#include <QApplication>

#include <exception>

class Desktop;

// The application object. Whatever escapes the handling of an event is shown in the
// "Exception" alert and the program goes on.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    // Borrowed; must outlive the application's event handling.
    void setDesktop(Desktop* desktop) { m_desktop = desktop; }
    bool notify(QObject* receiver, QEvent* event) override;

    // The alert titled "Exception": the exception's name, a line break, its reason.
    static void reportException(const std::exception& exception, Desktop& desktop,
                                QWidget* parent = nullptr);
    static QString exceptionName(const std::exception& exception);
    static QString exceptionReason(const std::exception& exception);

private:
    Desktop* m_desktop = nullptr;
};
