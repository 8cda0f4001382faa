// The donation reminder at start and the offer of a newer version.
#include "MainWindow.h"

#include "Desktop.h"
#include "core/Jukebox.h"
#include "settings/Settings.h"

#include <QUrl>

const QString MainWindow::Version = QStringLiteral(JUKEWARDEN_VERSION);

QString WindowServices::defaultProductPage() {
    return QStringLiteral(JUKEWARDEN_PRODUCT_URL);
}

bool MainWindow::openWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        return false;
    return m_services.desktop->openUrl(url);
}

void MainWindow::remindOfDonations() {
    // Never over a kiosk: guests are not asked for money, nor sent to a browser.
    if (!m_settings->remindsOfDonations() || isLocked())
        return;
    // It waits beside the music for the owner, holding up nothing.
    m_services.desktop->showAlert(
        this, QStringLiteral("Support Free Software"),
        QStringLiteral("If you like The Jukewarden, why not make a small donation?"),
        {QStringLiteral("Visit developer's site"), QStringLiteral("Remind me later")},
        [this](int answer) {
            if (answer == 1 || isLocked()) // "Remind me later"
                return;
            guarded([&] {
                QString error;
                if (openWebAddress(m_services.productPage) &&
                    !m_settings->stopDonationReminders(&error))
                    showSettingsNotSaved(error);
            });
        });
}

void MainWindow::startUpdateCheck() {
    m_updateCheck.start(m_services.productPage, Version);
}

void MainWindow::offerUpdate(const QString& version, const QString& download, const QString& info) {
    // The page's texts are shown as they read: never as a format, never as rich text.
    const int answer = m_services.desktop->runAlert(
        this,
        QStringLiteral("A Free update, ") + version +
            QStringLiteral(", is available for download."),
        QStringLiteral("You can get ") + version +
            QStringLiteral(" now, read about what's new, or be reminded later."),
        {QStringLiteral("Quit & Get Update"), QStringLiteral("Later"), QStringLiteral("More Info")},
        1); // Return, or a guest's key, keeps the music playing
    if (isLocked())
        return; // locked while the alert was up: no browser over a kiosk
    if (answer == 0) {
        if (openWebAddress(download))
            m_services.desktop->quit();
    } else if (answer == 2) {
        openWebAddress(info);
    }
}
