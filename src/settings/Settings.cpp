/*
 * Keeps the settings file as a hash in memory, answers typed questions from it and follows changes
 * to the file. A change on disk and a save both go through reread, which renews the watch, reads
 * the file and swaps the hash; changed then names the keys that differ, or the ones just saved.
 * Getters read the hash, then the defaults table, and several bring the value into its range;
 * problems lists values that do not fit, with what is used in their place.
 */
#include "Settings.h"

#include "SettingsFile.h"
#include "util/Paths.h"

#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {
// GuestTokenKey and FairQueueKey have no entry: without a stored value the first reads as no text,
// and fairQueue follows guestWeb.
const QHash<QString, QVariant>& defaults() {
    static const QHash<QString, QVariant> table{
        {Settings::PathKey, QString("")},
        {Settings::MaxQueueKey, 0},
        {Settings::PlayEmptyKey, false},
        {Settings::PlayBetweenKey, false},
        {Settings::BetweenCountKey, 0},
        {Settings::ShuffleKey, false},
        {Settings::FavoriteMusicKey, QString("")},
        {Settings::FavoriteOrKey, false},
        {Settings::VolumeKey, 0.5},
        {Settings::DonationReminderKey, true},
        {Settings::MusicFolderKey, QString("")},
        {Settings::LockAtStartKey, false},
        {Settings::UnlockFullNamesKey, false},
        {Settings::RepeatMinutesKey, 0},
        {Settings::LevelLoudnessKey, true},
        {Settings::CrossfadeSecondsKey, 0},
        {Settings::GuestWebKey, false},
        {Settings::GuestPortKey, 8080},
        {Settings::GuestLimitKey, 3},
    };
    return table;
}

// The number at the start of a text, the way a C library's strtod reads it.
double leadingNumber(const QString& text, bool* ok) {
    // "8080x" gives 8080, while "x8080" leaves end at the start, so *ok is false. "nan" and "inf"
    // are taken as numbers too, so the readers of integers and booleans test for NaN themselves.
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
    // QSettings returns an unquoted value with a comma as a list, which is no number: 0,5 in the
    // file ends here.
    default:
        *ok = false;
        return 0.0;
    }
}
} // namespace

Settings::Settings(QString fileName, QObject* parent)
    : QObject(parent), m_fileName(std::move(fileName)) {
    m_values = readFile();
    // A write by rename replaces the file, which drops a watch on the file itself: the folder
    // is watched too, and the file watched again whenever it is there.
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Settings::changedOnDisk);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Settings::changedOnDisk);
    watch();
}

void Settings::watch() {
    const QString folder = QFileInfo(m_fileName).absolutePath();
    // addPath fails for a path that is not there, so both are tested. A file made later is noticed
    // through its folder, and the next reread adds the watch on it.
    if (QFileInfo(folder).isDir() && !m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);
    if (QFileInfo(m_fileName).isFile() && !m_watcher.files().contains(m_fileName))
        m_watcher.addPath(m_fileName);
}

// Returns an empty hash when the file is absent, not a regular file or too large, so the defaults
// apply. Only the last case sets m_tooLarge, which is cleared first so that problems forgets a
// file that has since shrunk.
QHash<QString, QVariant> Settings::readFile() {
    QHash<QString, QVariant> values;
    m_tooLarge = 0;
    if (!Paths::isRegularOrAbsent(m_fileName))
        return values; // never opened: a FIFO would hold the program for ever
    // Tested before the QSettings is made, because that reads the whole file. A file of exactly
    // MaxBytes is still read.
    if (const qint64 size = QFileInfo(m_fileName).size(); size > SettingsFile::MaxBytes) {
        m_tooLarge = size;
        return values;
    }
    const QSettings settings(m_fileName, QSettings::IniFormat);
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// Collects the keys that are new or hold another value, then those that are gone, before the hash
// is replaced. Holding a=1, b=2 and given b=3, c=4 it returns a, b, c; the sort gives a steady
// order, which QHash does not have.
QStringList Settings::take(QHash<QString, QVariant> values) {
    QStringList keys;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!m_values.contains(it.key()) || m_values.value(it.key()) != it.value())
            keys << it.key();
    }
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        if (!values.contains(it.key()))
            keys << it.key();
    }
    m_values = std::move(values);
    keys.sort();
    return keys;
}

QStringList Settings::reread() {
    // Watched before the read: a write in between then raises another signal and is not missed.
    watch();
    return take(readFile());
}

// The folder's signal can come for other files in it too, and one write may raise both signals;
// when no key differs nothing is emitted.
void Settings::changedOnDisk() {
    if (const QStringList keys = reread(); !keys.isEmpty())
        emit changed(keys);
}

QStringList Settings::problems() const {
    if (m_tooLarge > 0)
        return {QStringLiteral("the settings file is larger than 1 MB (%1 MB): it was not read, "
                               "and is left as it is; the defaults are used")
                    .arg(double(m_tooLarge) / (1024.0 * 1024.0), 0, 'f', 1)};
    QStringList problems;
    // Gives nothing for a key absent from the file, so a default is never reported. A list is
    // joined again with commas, and a long text is cut to 40 characters to keep the message short.
    const auto stored = [this](const QString& key) -> std::optional<QString> {
        const auto value = m_values.constFind(key);
        if (value == m_values.constEnd())
            return std::nullopt;
        QString text = value->typeId() == QMetaType::QStringList
                           ? value->toStringList().join(QLatin1String(", "))
                           : value->toString();
        if (text.size() > 40)
            text = text.left(40) + QChar(0x2026);
        return text;
    };
    const auto number = [this](const QString& key, bool* ok) {
        const double value = numberOf(m_values.value(key), ok);
        *ok = *ok && !std::isnan(value);
        return value;
    };
    // Whether the key holds something other than a number from low to high.
    const auto outside = [&](const QString& key, double low, double high) {
        bool ok = false;
        const double value = number(key, &ok);
        return !ok || value < low || value > high;
    };
    const auto yesNo = [](bool on) {
        return on ? QStringLiteral("true") : QStringLiteral("false");
    };
    for (const QString& key :
         {PlayEmptyKey, PlayBetweenKey, ShuffleKey, FavoriteOrKey, DonationReminderKey,
          LockAtStartKey, UnlockFullNamesKey, LevelLoudnessKey, GuestWebKey, FairQueueKey}) {
        const std::optional<QString> text = stored(key);
        if (!text)
            continue;
        bool ok = false;
        number(key, &ok);
        const QString word = text->trimmed().toLower();
        // A number passes too, since boolValue reads 0 as false and others as true: 2 is accepted,
        // maybe is reported.
        if (!ok && word != QLatin1String("true") && word != QLatin1String("false") &&
            word != QLatin1String("yes") && word != QLatin1String("no"))
            problems << QStringLiteral("%1=%2 is not true or false: using %3")
                            .arg(key, *text, yesNo(boolValue(key)));
    }
    for (const QString& key : {MaxQueueKey, BetweenCountKey, RepeatMinutesKey, GuestLimitKey}) {
        const std::optional<QString> text = stored(key);
        // With HUGE_VAL as the upper bound, only negative numbers and values that are no number
        // are reported: -2 is, with 0 as the value used.
        if (text && outside(key, 0, HUGE_VAL))
            problems << QStringLiteral("%1=%2 is not a whole number from 0 up: using %3")
                            .arg(key, *text)
                            .arg(std::max(0, integerValue(key)));
    }
    if (const std::optional<QString> text = stored(CrossfadeSecondsKey);
        text && outside(CrossfadeSecondsKey, 0, MaxCrossfadeSeconds))
        problems << QStringLiteral("%1=%2 is not 0 to %3 seconds: using %4")
                        .arg(CrossfadeSecondsKey, *text)
                        .arg(MaxCrossfadeSeconds)
                        .arg(crossfadeSeconds());
    if (const std::optional<QString> text = stored(GuestPortKey);
        text && outside(GuestPortKey, 1, 65535))
        problems << QStringLiteral("%1=%2 is not a port: using %3")
                        .arg(GuestPortKey, *text)
                        .arg(guestPort());
    if (const std::optional<QString> text = stored(VolumeKey); text && outside(VolumeKey, 0, 1))
        problems << QStringLiteral("%1=%2 is not a volume from 0 to 1: using %3")
                        .arg(VolumeKey, *text)
                        .arg(volume());
    // The token is the guests' key: it is not repeated.
    if (const std::optional<QString> text = stored(GuestTokenKey); text && guestTokenRefused())
        problems << QStringLiteral("guestToken is not 16 to 64 letters and digits: a new one is "
                                   "made at every start");
    return problems;
}

bool Settings::guestTokenRefused() const {
    // Text of spaces alone counts as no token and is not refused; other text that guestToken turns
    // down is.
    return !stringValue(GuestTokenKey).trimmed().isEmpty() && guestToken().isEmpty();
}

QString Settings::defaultFileName() {
    // Where QSettings("Jukewarden", "Jukewarden") keeps it, found without making one: a
    // QSettings reads its file at once, and a FIFO there would hold the program for good.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Jukewarden/Jukewarden.conf");
}

// A stored value hides the default even if it cannot be read as the type asked for: a guest limit
// stored as "many" reads as 0, not as the registered 3.
QVariant Settings::storedValue(const QString& key) const {
    const auto stored = m_values.constFind(key);
    return stored != m_values.constEnd() ? *stored : defaults().value(key);
}

QVariant Settings::registeredDefault(const QString& key) {
    return defaults().value(key);
}

bool Settings::boolValue(const QString& key) const {
    const QVariant value = storedValue(key);
    const QString text = value.toString().trimmed();
    // A bool that is true turns into the text "true", so registered defaults pass here like words
    // from the file. The rest goes by number: "no" is none and gives false, "1" gives true.
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    const double number = numberOf(value, &ok);
    return ok && number != 0.0 && !std::isnan(number);
}

int Settings::integerValue(const QString& key) const {
    bool ok = false;
    const double number = numberOf(storedValue(key), &ok);
    if (!ok || std::isnan(number))
        return 0;
    // The bounds come before the cast, since a double beyond int has no defined result: "3e9"
    // gives INT_MAX, "-3e9" gives INT_MIN and "2.9" gives 2.
    if (number >= double(INT_MAX))
        return INT_MAX;
    if (number <= double(INT_MIN))
        return INT_MIN;
    return int(number);
}

float Settings::floatValue(const QString& key) const {
    bool ok = false;
    const double number = numberOf(storedValue(key), &ok);
    return ok ? float(number) : 0.0f;
}

QString Settings::stringValue(const QString& key) const {
    const QVariant value = storedValue(key);
    return value.canConvert<QString>() ? value.toString() : QString();
}

// On failure nothing held changes and nothing is emitted. On success changed names each key given,
// even one whose value stayed the same, and comes after reread so that a slot asking a getter sees
// the new value.
bool Settings::save(const QList<QPair<QString, QVariant>>& values, QString* error) {
    QString reason;
    if (!SettingsFile(m_fileName).setValues(values, &reason)) {
        if (error)
            *error = reason;
        return false;
    }
    reread(); // the file as written, so that its own change seen later tells nothing new
    QStringList keys;
    for (const auto& [key, value] : values)
        keys << key;
    emit changed(keys);
    return true;
}

bool Settings::setInteger(const QString& key, int value, QString* error) {
    return save({{key, value}}, error);
}

bool Settings::setString(const QString& key, const QString& value, QString* error) {
    return save({{key, value}}, error);
}

QString Settings::path() const {
    const QString stored = stringValue(Settings::PathKey);
    // Empty text counts as unset, so clearing the path brings back DefaultPath.
    return stored.isEmpty() ? Settings::DefaultPath : stored;
}

int Settings::maxQueue() const {
    return std::max(0, integerValue(Settings::MaxQueueKey));
}
bool Settings::playEmpty() const {
    return boolValue(Settings::PlayEmptyKey);
}
bool Settings::playBetween() const {
    return boolValue(Settings::PlayBetweenKey);
}
int Settings::repeatMinutes() const {
    return std::max(0, integerValue(Settings::RepeatMinutesKey));
}

bool Settings::levelLoudness() const {
    return boolValue(Settings::LevelLoudnessKey);
}
int Settings::crossfadeSeconds() const {
    // -1 gives 0, and a number above MaxCrossfadeSeconds gives that limit.
    return std::clamp(integerValue(Settings::CrossfadeSecondsKey), 0, MaxCrossfadeSeconds);
}

bool Settings::guestWeb() const {
    return boolValue(Settings::GuestWebKey);
}
int Settings::guestPort() const {
    const int port = integerValue(Settings::GuestPortKey);
    // Not clamped to the nearest port: 0 and 70000 both give the registered 8080.
    return port >= 1 && port <= 65535 ? port : registeredDefault(GuestPortKey).toInt();
}
bool Settings::fairQueue() const {
    // Asks the hash and not storedValue, to tell a stored false from no value: a stored false
    // stays false with the guest web on.
    return m_values.contains(Settings::FairQueueKey) ? boolValue(Settings::FairQueueKey)
                                                     : guestWeb();
}
QByteArray Settings::guestToken() const {
    // Letters outside Latin-1 become question marks, which the check below refuses, so the result
    // is ASCII. 16 and 64 characters pass, 15 and 65 do not.
    const QByteArray token = stringValue(Settings::GuestTokenKey).trimmed().toLatin1();
    if (token.size() < 16 || token.size() > 64)
        return {};
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return {};
    return token;
}
int Settings::guestLimit() const {
    return std::max(0, integerValue(Settings::GuestLimitKey));
}

int Settings::betweenCount() const {
    return std::max(0, integerValue(Settings::BetweenCountKey));
}
bool Settings::shuffle() const {
    return boolValue(Settings::ShuffleKey);
}
QString Settings::favoriteMusic() const {
    return stringValue(Settings::FavoriteMusicKey);
}
bool Settings::favoriteOr() const {
    return boolValue(Settings::FavoriteOrKey);
}
QString Settings::musicFolder() const {
    return stringValue(MusicFolderKey);
}

bool Settings::lockAtStart() const {
    return boolValue(LockAtStartKey);
}

bool Settings::unlockFullNames() const {
    return boolValue(UnlockFullNamesKey);
}

bool Settings::remindsOfDonations() const {
    return boolValue(Settings::DonationReminderKey);
}
bool Settings::stopDonationReminders(QString* error) {
    return setInteger(Settings::DonationReminderKey, 0, error);
}

double Settings::volume() const {
    const double volume = floatValue(Settings::VolumeKey);
    if (std::isnan(volume) || volume < 0.0 || volume > 1.0)
        return 0.5;
    // 0.7 held as a float is about 0.69999999; times 1000 and rounded it is 700, which gives 0.7
    // again.
    return std::round(volume * 1000.0) / 1000.0; // as stored, not as a float holds it
}

bool Settings::setVolume(double volume, QString* error) {
    // Three decimals are more than a slider or a listener tells apart.
    return save({{Settings::VolumeKey, std::round(volume * 1000.0) / 1000.0}}, error);
}
