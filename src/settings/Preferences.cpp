#include "Preferences.h"

#include "library/JWAssert.h"

#include <QHash>
#include <QSettings>

#include <climits>
#include <cmath>

namespace {
QHash<QString, QVariant>& defaults() {
    static QHash<QString, QVariant> table;
    return table;
}

QSettings store() {
    return QSettings(QStringLiteral("Jukewarden"), QStringLiteral("Jukewarden"));
}

QVariant valueForKey(const QString& key) {
    const QSettings settings = store();
    if (settings.contains(key))
        return settings.value(key);
    return defaults().value(key);
}

// The number at the start of a text, the way a C library's strtod reads it.
double leadingNumber(const QString& text, bool* ok) {
    const QByteArray bytes = text.trimmed().toLatin1();
    char* end = nullptr;
    const double value = std::strtod(bytes.constData(), &end);
    *ok = end != bytes.constData();
    return *ok ? value : 0.0;
}

double numberOf(const QVariant& value, bool* ok) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        *ok = true;
        return value.toBool() ? 1.0 : 0.0;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        *ok = true;
        return value.toDouble();
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return leadingNumber(value.toString(), ok);
    default:
        *ok = false;
        return 0.0;
    }
}
} // namespace

void Preferences::registerDefaults() {
    QHash<QString, QVariant>& table = defaults();
    table.insert(TheJukewardenPathKey, QString(""));
    table.insert(TheJukewardenMaxQueueKey, 0);
    table.insert(TheJukewardenEmptyKey, false);
    table.insert(TheJukewardenBetweenKey, false);
    table.insert(TheJukewardenBetweenCountKey, 0);
    table.insert(TheJukewardenShuffleKey, false);
    table.insert(TheJukewardenFavoriteMusicKey, QString(""));
    table.insert(TheJukewardenFavoriteOrKey, false);
    table.insert(TheJukewardenVolumeKey, 0.5);
    table.insert(TheJukewardenBegKey, true);
    JW_ASSERT_TEXT(table.size() == 10, "defaults");
}

QVariant Preferences::registeredDefault(const QString& key) {
    return defaults().value(key);
}

bool Preferences::boolForKey(const QString& key) {
    const QVariant value = valueForKey(key);
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    const double number = numberOf(value, &ok);
    return ok && number != 0.0 && !std::isnan(number);
}

int Preferences::integerForKey(const QString& key) {
    bool ok = false;
    const double number = numberOf(valueForKey(key), &ok);
    if (!ok || std::isnan(number))
        return 0;
    if (number >= double(INT_MAX))
        return INT_MAX;
    if (number <= double(INT_MIN))
        return INT_MIN;
    return int(number);
}

float Preferences::floatForKey(const QString& key) {
    bool ok = false;
    const double number = numberOf(valueForKey(key), &ok);
    return ok ? float(number) : 0.0f;
}

QString Preferences::stringForKey(const QString& key) {
    const QVariant value = valueForKey(key);
    return value.canConvert<QString>() ? value.toString() : QString();
}

void Preferences::setInteger(const QString& key, int value) {
    QSettings settings = store();
    settings.setValue(key, value);
    settings.sync();
}

void Preferences::setString(const QString& key, const QString& value) {
    QSettings settings = store();
    settings.setValue(key, value);
    settings.sync();
}

QString Preferences::path() {
    const QString stored = stringForKey(TheJukewardenPathKey);
    return stored.isEmpty() ? TheJukewardenDefaultPath : stored;
}

int Preferences::maxQueue() {
    return std::max(0, integerForKey(TheJukewardenMaxQueueKey));
}
bool Preferences::playEmpty() {
    return boolForKey(TheJukewardenEmptyKey);
}
bool Preferences::playBetween() {
    return boolForKey(TheJukewardenBetweenKey);
}
int Preferences::betweenCount() {
    return std::max(0, integerForKey(TheJukewardenBetweenCountKey));
}
bool Preferences::shuffle() {
    return boolForKey(TheJukewardenShuffleKey);
}
QString Preferences::favoriteMusic() {
    return stringForKey(TheJukewardenFavoriteMusicKey);
}
bool Preferences::favoriteOr() {
    return boolForKey(TheJukewardenFavoriteOrKey);
}
bool Preferences::beg() {
    return boolForKey(TheJukewardenBegKey);
}
void Preferences::stopBegging() {
    setInteger(TheJukewardenBegKey, 0);
}

double Preferences::volume() {
    const double volume = floatForKey(TheJukewardenVolumeKey);
    if (std::isnan(volume) || volume < 0.0 || volume > 1.0)
        return 0.5;
    return volume;
}

void Preferences::setVolume(double volume) {
    QSettings settings = store();
    settings.setValue(TheJukewardenVolumeKey, float(volume));
    settings.sync();
}
