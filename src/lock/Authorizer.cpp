/*
 * Builds the polkit action's name from the product URL's host: a.b.c gives c.b.a with ".unlock"
 * appended.
 */
#include "Authorizer.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>

QString Authorizer::unlockRight() {
    QStringList labels =
        QUrl(QStringLiteral(JUKEWARDEN_PRODUCT_URL)).host().split(QLatin1Char('.'));
    std::reverse(labels.begin(), labels.end());
    return labels.join(QLatin1Char('.')) + QStringLiteral(".unlock");
}
