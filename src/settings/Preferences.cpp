/*
 * Reads and writes the owner's settings through QSettings and SettingsFile, and runs the window
 * that edits them. A read looks in the store first, then in a table that registerDefaults fills,
 * and turns what it finds into the type asked for; some named getters add limits of their own. The
 * window fills its controls when made, remembers them as a list of keys and values, and on closing
 * saves the entries that differ from that list.
 */
#include "Preferences.h"

#include "SettingsFile.h"
#include "library/JWAssert.h"
#include "ui_Preferences.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHash>
#include <QIntValidator>
#include <QKeySequence>
#include <QSettings>
#include <QShortcut>

#include <climits>
#include <cmath>

namespace {
// Empty until registerDefaults has run. Until then an unset key gives an invalid QVariant, which
// reads as 0, false or no text: volume() would be 0 and not 0.5.
QHash<QString, QVariant>& defaults() {
    static QHash<QString, QVariant> table;
    return table;
}

QSettings store() {
    return QSettings(QStringLiteral("Jukewarden"), QStringLiteral("Jukewarden"));
}

// The default stands in only for an absent key, not for a stored value that makes no sense.
// QSettings made this way also looks in its organisation and system files before it calls a key
// absent.
QVariant valueForKey(const QString& key) {
    const QSettings settings = store();
    if (settings.contains(key))
        return settings.value(key);
    return defaults().value(key);
}

// The number at the start of a text, the way a C library's strtod reads it.
double leadingNumber(const QString& text, bool* ok) {
    // strtod stops at the first character that fits no number: "12 songs" gives 12, while "songs"
    // leaves end at the start, so *ok is false. It also takes "nan" and "inf" as numbers.
    const QByteArray bytes = text.trimmed().toLatin1();
    char* end = nullptr;
    const double value = std::strtod(bytes.constData(), &end);
    *ok = end != bytes.constData();
    return *ok ? value : 0.0;
}

double numberOf(const QVariant& value, bool* ok) {
    // Single values read from the file come as text, the registered defaults as bool, int, double
    // or text. Lists and invalid values are no number.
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
    // Two keys with the same text would share one entry and make the count fall short. A new
    // default needs this number raised.
    JW_ASSERT_TEXT(table.size() == 10, "defaults");
}

QVariant Preferences::registeredDefault(const QString& key) {
    return defaults().value(key);
}

bool Preferences::boolForKey(const QString& key) {
    const QVariant value = valueForKey(key);
    const QString text = value.toString().trimmed();
    // These words are no numbers, so they are tested first; a bool that is true reads as "true" as
    // well. The rest goes by number: "1" and "0.5" are true, "no" and "0" are not.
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
    // Clamped before the cast, since turning a double outside int's range into int is undefined:
    // "1e12" gives INT_MAX. Within range the fraction is dropped, 3.9 to 3.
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

QString Preferences::fileName() {
    return store().fileName();
}

bool Preferences::save(const QList<QPair<QString, QVariant>>& values, QString* error) {
    QString reason;
    const bool saved = SettingsFile(fileName()).setValues(values, &reason);
    if (!saved && error)
        *error = reason;
    return saved;
}

bool Preferences::setInteger(const QString& key, int value, QString* error) {
    return save({{key, value}}, error);
}

bool Preferences::setString(const QString& key, const QString& value, QString* error) {
    return save({{key, value}}, error);
}

QString Preferences::path() {
    const QString stored = stringForKey(TheJukewardenPathKey);
    return stored.isEmpty() ? TheJukewardenDefaultPath : stored;
}

int Preferences::maxQueue() {
    // The window stores a negative number as typed; it counts as 0 here.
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
bool Preferences::stopBegging(QString* error) {
    return setInteger(TheJukewardenBegKey, 0, error);
}

double Preferences::volume() {
    const double volume = floatForKey(TheJukewardenVolumeKey);
    // NaN fails both comparisons, so it needs its own test. A value out of range gives the default
    // and is not clamped: 1.5 gives 0.5, not 1.
    if (std::isnan(volume) || volume < 0.0 || volume > 1.0)
        return 0.5;
    return volume;
}

bool Preferences::setVolume(double volume, QString* error) {
    return save({{TheJukewardenVolumeKey, float(volume)}}, error);
}

Preferences::Preferences(PreferencesDelegate* aDelegate, QWidget* parent)
    : QWidget(parent, Qt::Window), m_ui(std::make_unique<Ui::Preferences>()),
      m_delegate(aDelegate) {
    JW_ASSERT(aDelegate);
    m_ui->setupUi(this);
    // Integers only, negative ones included: they are stored as typed.
    for (QLineEdit* field : {m_ui->maxQueueTextField, m_ui->betweenTextField})
        field->setValidator(new QIntValidator(field));
    connect(m_ui->changeButton, &QPushButton::clicked, this, &Preferences::change);
    connect(m_ui->resetButton, &QPushButton::clicked, this, &Preferences::reset);
    auto* closeShortcut = new QShortcut(QKeySequence::Close, this);
    connect(closeShortcut, &QShortcut::activated, this, &QWidget::close);
    // Escape closes the window like the other shortcut, so it passes through closeEvent and stores
    // the changes too; it does not discard them.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    windowDidLoad();
}

// Defined here, where Ui::Preferences is complete: the unique_ptr needs that to delete it.
Preferences::~Preferences() = default;

void Preferences::windowDidLoad() {
    JW_ASSERT(m_ui->pathTextView && m_ui->maxQueueTextField);
    m_ui->pathTextView->setPlainText(path());
    m_ui->maxQueueTextField->setText(QString::number(maxQueue()));
    m_ui->favoriteMusicTextField->setText(favoriteMusic());
    m_ui->betweenTextField->setText(QString::number(betweenCount()));
    m_ui->shuffleButton->setChecked(shuffle());
    m_ui->emptyButton->setChecked(playEmpty());
    m_ui->betweenButton->setChecked(playBetween());
    (favoriteOr() ? m_ui->favoriteAnyButton : m_ui->favoriteAllButton)->setChecked(true);
    // Taken from the controls and not from the store, so that a value altered for display is no
    // change: a stored -5 shows as 0 and stays -5 until the field is edited.
    m_shown = shownValues();
}

// storeChanges compares two of these lists index by index, so the order and the value types must
// not depend on what the controls hold.
QList<QPair<QString, QVariant>> Preferences::shownValues() const {
    return {
        {TheJukewardenPathKey, m_ui->pathTextView->toPlainText()},
        {TheJukewardenMaxQueueKey, intValue(m_ui->maxQueueTextField->text())},
        {TheJukewardenEmptyKey, m_ui->emptyButton->isChecked() ? 1 : 0},
        {TheJukewardenBetweenKey, m_ui->betweenButton->isChecked() ? 1 : 0},
        {TheJukewardenShuffleKey, m_ui->shuffleButton->isChecked() ? 1 : 0},
        {TheJukewardenBetweenCountKey, intValue(m_ui->betweenTextField->text())},
        {TheJukewardenFavoriteMusicKey, m_ui->favoriteMusicTextField->text()},
        {TheJukewardenFavoriteOrKey, m_ui->favoriteAnyButton->isChecked() ? 1 : 0},
    };
}

void Preferences::showWindow() {
    show();
    raise();
    activateWindow();
}

int Preferences::intValue(const QString& text) {
    bool ok = false;
    // The validator lets an empty field or a lone minus sign stand while typing; both are no
    // number and give 0.
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : 0;
}

void Preferences::storeChanges() {
    // Only what the owner changed is written: an untouched window leaves the file alone.
    const QList<QPair<QString, QVariant>> shown = shownValues();
    QList<QPair<QString, QVariant>> changed;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i].second != m_shown.value(i).second)
            changed.append(shown[i]);
    }
    QString error;
    if (!changed.isEmpty() && !save(changed, &error))
        emit saveFailed(error); // shown again next time: the next close tries again
    else
        m_shown = shown;
    // Told at each close, also when nothing changed or the save failed.
    if (m_delegate)
        m_delegate->preferencesDidChange();
}

void Preferences::closeEvent(QCloseEvent* event) {
    // reject emits finished before it returns, so the panel's handler has cleared m_panel and left
    // the path alone before the controls are compared.
    if (m_panel)
        m_panel->reject();
    QWidget::closeEvent(event);
    storeChanges();
}

void Preferences::change() {
    if (m_panel) {
        m_panel->raise();
        return;
    }
    m_panel = new QFileDialog(this, QStringLiteral("Choose the iTunes Library File"), QString(),
                              QStringLiteral("iTunes library (*.xml)"));
    JW_ASSERT_TEXT(m_panel, "panel");
    m_panel->setAttribute(Qt::WA_DeleteOnClose);
    m_panel->setFileMode(QFileDialog::ExistingFile);
    m_panel->setOption(QFileDialog::DontUseNativeDialog);
    m_panel->setWindowModality(Qt::WindowModal); // a sheet on this window only
    // open does not wait, so the answer comes here. The pointer is cleared because the panel
    // deletes itself on closing; a later change then makes a new one.
    connect(m_panel, &QFileDialog::finished, this, [this](int result) {
        const QStringList files = m_panel->selectedFiles();
        m_panel = nullptr;
        chooserFinished(result == QDialog::Accepted, files.value(0));
    });
    m_panel->open();
}

void Preferences::chooserFinished(bool accepted, const QString& filename) {
    JW_ASSERT(m_ui->pathTextView);
    if (accepted)
        m_ui->pathTextView->setPlainText(filename);
}

void Preferences::reset() {
    JW_ASSERT(m_ui->pathTextView);
    // Changes only the text shown; the file follows when the window closes.
    m_ui->pathTextView->setPlainText(TheJukewardenDefaultPath);
}
