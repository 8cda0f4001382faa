#include "UpdateCheck.h"

#include "VersionReader.h"

#include <chrono>

UpdateCheck::UpdateCheck(QObject* parent) : QObject(parent) {}

void UpdateCheck::start(const QString& productPage, const QString& myVersion) {
    if (m_reader)
        return; // one check at a time
    m_reader = new VersionReader(std::chrono::minutes(3), this);
    VersionReader* reader = m_reader;
    connect(reader, &VersionReader::finished, this,
            [this, reader, myVersion](const QString& error) {
                // The report may come from inside the reader's own calls: it goes afterwards.
                m_reader = nullptr;
                reader->deleteLater();
                if (error.isEmpty() && reader->compare(myVersion) == 1)
                    emit available(reader->version(), reader->download(), reader->info());
                emit finished();
            });
    reader->getVersion(productPage);
}
