/*
 * Asks the authorizer for the unlock right and keeps a grant in m_authorized, shared between
 * threads, until deauthorize clears it.
 */
#include "JWAuthentication.h"

#include "Authorizer.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>

JWAuthentication::JWAuthentication(Authorizer* authorizer) : m_authorizer(authorizer) {}

QString JWAuthentication::rightName() {
    QStringList labels =
        QUrl(QStringLiteral(JUKEWARDEN_PRODUCT_URL)).host().split(QLatin1Char('.'));
    std::reverse(labels.begin(), labels.end());
    return labels.join(QLatin1Char('.')) + QStringLiteral(".unlock");
}

bool JWAuthentication::authorize() {
    // Only a grant is remembered: after a refusal the next call asks again.
    if (m_authorized.load())
        return true;
    m_authorized.store(m_authorizer && m_authorizer->requestRight(rightName()));
    return m_authorized.load();
}
