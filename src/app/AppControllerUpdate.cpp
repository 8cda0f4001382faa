// The donation reminder at start and the offer of a newer version.
#include "AppController.h"

#include "Desktop.h"
#include "core/Jukebox.h"
#include "library/JWAssert.h"
#include "settings/Settings.h"

#include <QUrl>

const QString AppController::Version = QStringLiteral(JUKEWARDEN_VERSION);

QString AppServices::defaultProductPage() {
    return QStringLiteral(JUKEWARDEN_PRODUCT_URL);
}

bool AppController::openWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        return false;
    return m_services.desktop->openUrl(url);
}

void AppController::remindOfDonations() {
    if (!m_jukebox->settings()->beg())
        return;
    const int answer = m_services.desktop->runAlert(
        this, QStringLiteral("Support Free Software"),
        QStringLiteral("If you like The Jukewarden, why not make a small donation?"),
        {QStringLiteral("Visit developer's site"), QStringLiteral("Remind me later")});
    if (answer == 1) // "Remind me later"
        return;
    QString error;
    if (openWebAddress(m_services.productPage) && !m_jukebox->settings()->stopBegging(&error))
        showSettingsNotSaved(error);
}

void AppController::startUpdateCheck() {
    m_versionReader = std::make_unique<JWVersionReader>(this, 180.0);
    JW_ASSERT_TEXT(m_versionReader, "reader");
    m_versionReader->getVersion(m_services.productPage);
}

void AppController::versionRead(JWVersionReader* reader, const JWError* error) {
    // While locked the offer is not shown: its "Quit & Get Update" would end the kiosk.
    if (!error && reader && reader->compare(Version) == 1 && !isLocked()) {
        // The page's texts are shown as they read: never as a format, never as rich text.
        const QString version = reader->version();
        const int answer = m_services.desktop->runAlert(
            this,
            QStringLiteral("A Free update, ") + version +
                QStringLiteral(", is available for download."),
            QStringLiteral("You can get ") + version +
                QStringLiteral(" now, read about what's new, or be reminded later."),
            {QStringLiteral("Quit & Get Update"), QStringLiteral("Later"),
             QStringLiteral("More Info")});
        if (answer == 0) {
            if (openWebAddress(reader->download()))
                m_services.desktop->quit();
        } else if (answer == 2) {
            openWebAddress(reader->info());
        }
    }
    // The report may come from inside the reader's own callbacks: let it go afterwards.
    if (reader == m_versionReader.get())
        m_versionReader.release()->deleteLater();
}
