/*
 * Builds the owner's settings window from code, fills its controls from the settings, and writes
 * edits back when the window closes. The constructor lays out the controls, then loads them and
 * takes a snapshot of what they show. Editing a field, browsing for a path or resetting it changes
 * just the controls; closing compares them with the snapshot and hands the differences to the
 * settings in one save. A new setting therefore needs a control in build(), a line in fill() and
 * an entry in shownValues(), or it is not loaded or not stored.
 */
#include "Preferences.h"

#include <algorithm>

#include "util/Check.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// A control of the window: its object name, the name screen readers say, and the setting it
// shows.
template <typename Control>
Control* named(Control* control, const char* objectName, const QString& accessibleName,
               const QString& key = {}) {
    control->setObjectName(QLatin1String(objectName));
    control->setAccessibleName(accessibleName);
    // Plain buttons such as "Browse…" pass no key and so carry no property. The two favourite
    // radio buttons carry the same key, since together they show one setting.
    if (!key.isEmpty())
        control->setProperty("settingKey", key);
    return control;
}

// The label has no parent yet; the form it is added to takes it over. The buddy is named
// explicitly because a field may sit inside a row() holder, and the label must point at the field,
// not at the holder.
QLabel* labelFor(QWidget* field, const QString& text) {
    auto* label = new QLabel(text);
    label->setBuddy(field);
    return label;
}

// A switch on a row of its own, its text also the name screen readers say.
QCheckBox* switchRow(QFormLayout* form, const QString& text, const char* objectName,
                     const QString& key) {
    QCheckBox* box = named(new QCheckBox(text), objectName, text, key);
    // Added without a label, the box spans both columns of the form, which also gives it its
    // parent.
    form->addRow(box);
    return box;
}

// A field and its buttons on one row.
QWidget* row(std::initializer_list<QWidget*> widgets) {
    // The layout reparents the widgets to this holder, and the form later adopts the holder. That
    // shared parent matters for radio buttons, which exclude each other only among siblings.
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    // Without margins of its own the row lines up with the fields above and below it.
    layout->setContentsMargins(0, 0, 0, 0);
    bool first = true;
    for (QWidget* widget : widgets) {
        // The first widget takes the spare width and the others keep their natural size: in the
        // library row the path stretches while "Browse…" and "Use Default" do not.
        layout->addWidget(widget, first ? 1 : 0);
        first = false;
    }
    return holder;
}
} // namespace

// Qt::Window makes this a top-level window even when it has a parent; otherwise it would be drawn
// inside the parent.
Preferences::Preferences(Settings* settings, QWidget* parent)
    : QWidget(parent, Qt::Window), m_settings(settings) {
    JW_ASSERT(settings);
    setObjectName(QStringLiteral("Preferences"));
    setWindowTitle(QStringLiteral("Preferences"));
    // The controls must exist before the validator, the width loop and fill() below use them.
    build();
    // Letters and digits only; one the settings refuse (too short) is named where the QR is.
    m_ui.guestToken->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9]{0,64}")), m_ui.guestToken));
    // Each field is wide enough for its hint, in the owner's font.
    for (QLineEdit* field : findChildren<QLineEdit*>()) {
        // The search also finds the line edits inside the spin boxes; these and the path field
        // have no hint, measure 0 and keep their usual width. A hint 200 pixels wide with an
        // average character of 7 gives a minimum of 200 + 4 * 7 = 228.
        const int hint = field->fontMetrics().horizontalAdvance(field->placeholderText());
        if (hint > 0)
            field->setMinimumWidth(hint + 4 * field->fontMetrics().averageCharWidth());
    }
    auto* closeShortcut = new QShortcut(QKeySequence::Close, this);
    connect(closeShortcut, &QShortcut::activated, this, &QWidget::close);
    // A plain QWidget does not close on Escape by itself, as a QDialog would. Escape goes through
    // close() like the other ways out, so it stores the edits rather than dropping them.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    // Last, because the spin boxes must have their ranges before they are given values: setValue()
    // clamps to the range in force at that moment.
    fill();
}

void Preferences::build() {
    auto* layout = new QVBoxLayout(this);
    // Each call appends a titled box to the window, so the order of the calls is the order on
    // screen. The returned form belongs to its box.
    const auto group = [layout](const QString& title, const char* name) {
        auto* box = new QGroupBox(title);
        box->setObjectName(QLatin1String(name));
        auto* form = new QFormLayout(box);
        form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
        layout->addWidget(box);
        return form;
    };

    QFormLayout* library = group(QStringLiteral("Library"), "libraryGroup");
    m_ui.path =
        named(new QLineEdit, "pathTextField", QStringLiteral("Library file"), Settings::PathKey);
    auto* browse = named(new QPushButton(QStringLiteral("Browse…")), "changeButton",
                         QStringLiteral("Choose library file"));
    auto* reset = named(new QPushButton(QStringLiteral("Use Default")), "resetButton",
                        QStringLiteral("Use default library file"));
    library->addRow(labelFor(m_ui.path, QStringLiteral("Library file:")),
                    row({m_ui.path, browse, reset}));
    m_ui.musicFolder = named(new QLineEdit, "musicFolderTextField", QStringLiteral("Music folder"),
                             Settings::MusicFolderKey);
    m_ui.musicFolder->setPlaceholderText(QStringLiteral("The library file's folder"));
    auto* browseFolder = named(new QPushButton(QStringLiteral("Browse…")), "musicFolderButton",
                               QStringLiteral("Choose music folder"));
    library->addRow(labelFor(m_ui.musicFolder, QStringLiteral("Music folder:")),
                    row({m_ui.musicFolder, browseFolder}));
    // These buttons alter only the text of a field; the settings see the result when the window
    // closes.
    connect(browse, &QPushButton::clicked, this, &Preferences::change);
    connect(reset, &QPushButton::clicked, this, &Preferences::reset);
    connect(browseFolder, &QPushButton::clicked, this, &Preferences::chooseMusicFolder);

    QFormLayout* party = group(QStringLiteral("Party rules"), "partyGroup");
    m_ui.maxQueue = named(new QSpinBox, "maxQueueSpinBox",
                          QStringLiteral("Longest queue in minutes"), Settings::MaxQueueKey);
    m_ui.maxQueue->setRange(0, 100000);
    party->addRow(
        labelFor(m_ui.maxQueue, QStringLiteral("Longest queue (minutes, 0 for no limit):")),
        m_ui.maxQueue);
    m_ui.favoriteMusic = named(new QLineEdit, "favoriteMusicTextField",
                               QStringLiteral("Favourite music"), Settings::FavoriteMusicKey);
    m_ui.favoriteMusic->setPlaceholderText(
        QStringLiteral("words that pick the favourites, as in the search field"));
    party->addRow(labelFor(m_ui.favoriteMusic, QStringLiteral("Favourite music:")),
                  m_ui.favoriteMusic);
    m_ui.favoriteAll = named(new QRadioButton(QStringLiteral("A favourite matches every word")),
                             "favoriteAllButton", QStringLiteral("Favourites match every word"),
                             Settings::FavoriteOrKey);
    m_ui.favoriteAny =
        named(new QRadioButton(QStringLiteral("A favourite matches any word")), "favoriteAnyButton",
              QStringLiteral("Favourites match any word"), Settings::FavoriteOrKey);
    // The empty label keeps the pair in the field column. One holder for both is what makes
    // checking one clear the other.
    party->addRow(QString(), row({m_ui.favoriteAll, m_ui.favoriteAny}));
    m_ui.playEmpty = switchRow(party, QStringLiteral("Play favourites when the queue is empty"),
                               "emptyButton", Settings::PlayEmptyKey);
    // Not a switchRow(), because the name screen readers say differs from the visible text here.
    m_ui.playBetween = named(
        new QCheckBox(QStringLiteral("Play a favourite between queued songs")), "betweenButton",
        QStringLiteral("Play favourites between queued songs"), Settings::PlayBetweenKey);
    party->addRow(m_ui.playBetween);
    m_ui.between =
        named(new QSpinBox, "betweenSpinBox", QStringLiteral("Queued songs between favourites"),
              Settings::BetweenCountKey);
    m_ui.between->setRange(0, 999);
    party->addRow(labelFor(m_ui.between, QStringLiteral("Queued songs between favourites:")),
                  m_ui.between);
    m_ui.shuffle = switchRow(party, QStringLiteral("Queue new songs at random places"),
                             "shuffleButton", Settings::ShuffleKey);
    m_ui.repeat =
        named(new QSpinBox, "repeatSpinBox", QStringLiteral("Refuse repeats within minutes"),
              Settings::RepeatMinutesKey);
    m_ui.repeat->setRange(0, 100000);
    party->addRow(labelFor(m_ui.repeat,
                           QStringLiteral("Refuse a song played within (minutes, 0 for never):")),
                  m_ui.repeat);

    QFormLayout* guests = group(QStringLiteral("Guests' page"), "guestsGroup");
    m_ui.guestWeb = switchRow(guests, QStringLiteral("Let guests queue from their phones"),
                              "guestWebButton", Settings::GuestWebKey);
    m_ui.guestPort = named(new QSpinBox, "guestPortSpinBox", QStringLiteral("Guests' page port"),
                           Settings::GuestPortKey);
    // Port 0 is left out: it is no port a guest could open, and binding to it asks the system to
    // pick one.
    m_ui.guestPort->setRange(1, 65535);
    m_ui.guestPort->setGroupSeparatorShown(false);
    guests->addRow(labelFor(m_ui.guestPort, QStringLiteral("Guests' page port:")), m_ui.guestPort);
    m_ui.guestToken = named(new QLineEdit, "guestTokenTextField",
                            QStringLiteral("Guests' page access token"), Settings::GuestTokenKey);
    m_ui.guestToken->setPlaceholderText(QStringLiteral("empty: a new one at every start"));
    guests->addRow(labelFor(m_ui.guestToken, QStringLiteral("Access token (16 to 64 letters and "
                                                            "digits):")),
                   m_ui.guestToken);
    m_ui.fairQueue = switchRow(guests, QStringLiteral("Guests take turns in the queue"),
                               "fairQueueButton", Settings::FairQueueKey);
    m_ui.guestLimit =
        named(new QSpinBox, "guestLimitSpinBox", QStringLiteral("Songs one guest may have waiting"),
              Settings::GuestLimitKey);
    m_ui.guestLimit->setRange(0, 999);
    // Shown in place of the number at the minimum, here 0; value() still returns 0, and that is
    // what gets stored.
    m_ui.guestLimit->setSpecialValueText(QStringLiteral("no limit"));
    guests->addRow(labelFor(m_ui.guestLimit, QStringLiteral("Songs one guest may have waiting:")),
                   m_ui.guestLimit);

    QFormLayout* sound = group(QStringLiteral("Sound"), "soundGroup");
    m_ui.volume = named(new QSpinBox, "volumeSpinBox", QStringLiteral("Volume in percent"),
                        Settings::VolumeKey);
    // The control works in whole percent while the setting is a fraction; fill() multiplies by 100
    // and shownValues() divides again.
    m_ui.volume->setRange(0, 100);
    m_ui.volume->setSuffix(QStringLiteral(" %"));
    sound->addRow(labelFor(m_ui.volume, QStringLiteral("Volume:")), m_ui.volume);
    m_ui.levelLoudness = switchRow(sound, QStringLiteral("Play every song at an even loudness"),
                                   "levelLoudnessButton", Settings::LevelLoudnessKey);
    m_ui.crossfade = named(new QSpinBox, "crossfadeSpinBox", QStringLiteral("Crossfade seconds"),
                           Settings::CrossfadeSecondsKey);
    // The label below spells the range out in words, so a change to MaxCrossfadeSeconds has to be
    // made there too.
    m_ui.crossfade->setRange(0, Settings::MaxCrossfadeSeconds);
    sound->addRow(
        labelFor(m_ui.crossfade, QStringLiteral("Crossfade between songs (seconds, 0 to 12):")),
        m_ui.crossfade);

    QFormLayout* lock = group(QStringLiteral("Lock"), "lockGroup");
    m_ui.lockAtStart = switchRow(lock, QStringLiteral("Lock when the jukebox starts"),
                                 "lockAtStartButton", Settings::LockAtStartKey);
    m_ui.unlockFullNames =
        switchRow(lock, QStringLiteral("Name administrators by full name on the unlock panel"),
                  "unlockFullNamesButton", Settings::UnlockFullNamesKey);
    m_ui.donationReminder = switchRow(lock, QStringLiteral("Show the donation reminder at start"),
                                      "donationReminderButton", Settings::DonationReminderKey);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->setObjectName(QStringLiteral("closeButtons"));
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("closeButton"));
    // The Close button has the reject role, so a click arrives as rejected(). It discards nothing:
    // close() leads to storeChanges().
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);
    layout->addWidget(buttons);
}

Preferences::~Preferences() = default;

void Preferences::fill() {
    m_ui.path->setText(m_settings->path());
    m_ui.musicFolder->setText(m_settings->musicFolder());
    m_ui.maxQueue->setValue(m_settings->maxQueue());
    m_ui.favoriteMusic->setText(m_settings->favoriteMusic());
    m_ui.between->setValue(m_settings->betweenCount());
    m_ui.repeat->setValue(m_settings->repeatMinutes());
    m_ui.levelLoudness->setChecked(m_settings->levelLoudness());
    m_ui.crossfade->setValue(m_settings->crossfadeSeconds());
    // Rounded, not truncated: in double arithmetic 0.29 * 100 comes out just under 29 and would
    // otherwise show as 28.
    m_ui.volume->setValue(qRound(m_settings->volume() * 100));
    m_ui.guestWeb->setChecked(m_settings->guestWeb());
    m_ui.guestPort->setValue(m_settings->guestPort());
    m_ui.guestToken->setText(QString::fromLatin1(m_settings->guestToken()));
    m_ui.fairQueue->setChecked(m_settings->fairQueue());
    m_ui.guestLimit->setValue(m_settings->guestLimit());
    m_ui.shuffle->setChecked(m_settings->shuffle());
    m_ui.lockAtStart->setChecked(m_settings->lockAtStart());
    m_ui.unlockFullNames->setChecked(m_settings->unlockFullNames());
    m_ui.donationReminder->setChecked(m_settings->remindsOfDonations());
    m_ui.playEmpty->setChecked(m_settings->playEmpty());
    m_ui.playBetween->setChecked(m_settings->playBetween());
    (m_settings->favoriteOr() ? m_ui.favoriteAny : m_ui.favoriteAll)->setChecked(true);
    // The snapshot is read back from the controls, not from the settings, so clamping and rounding
    // do not count as edits. A volume of 0.256 shows as 26 and is remembered as 0.26; closing
    // untouched finds 0.26 again and leaves the stored 0.256 alone.
    m_shown = shownValues();
}

// The list has a fixed length and order, because storeChanges() pairs the old and new values by
// index.
QList<QPair<QString, QVariant>> Preferences::shownValues() const {
    const auto flag = [](const QCheckBox* box) { return box->isChecked() ? 1 : 0; };
    // Switches are given as 1 or 0. The volume can be compared exactly although it is a fraction,
    // since the same whole percent divided by 100.0 yields the same double each time.
    return {
        {Settings::PathKey, m_ui.path->text()},
        {Settings::MaxQueueKey, m_ui.maxQueue->value()},
        {Settings::PlayEmptyKey, flag(m_ui.playEmpty)},
        {Settings::PlayBetweenKey, flag(m_ui.playBetween)},
        {Settings::ShuffleKey, flag(m_ui.shuffle)},
        {Settings::BetweenCountKey, m_ui.between->value()},
        {Settings::FavoriteMusicKey, m_ui.favoriteMusic->text()},
        {Settings::FavoriteOrKey, m_ui.favoriteAny->isChecked() ? 1 : 0},
        {Settings::MusicFolderKey, m_ui.musicFolder->text()},
        {Settings::LockAtStartKey, flag(m_ui.lockAtStart)},
        {Settings::UnlockFullNamesKey, flag(m_ui.unlockFullNames)},
        {Settings::DonationReminderKey, flag(m_ui.donationReminder)},
        {Settings::RepeatMinutesKey, m_ui.repeat->value()},
        {Settings::LevelLoudnessKey, flag(m_ui.levelLoudness)},
        {Settings::CrossfadeSecondsKey, m_ui.crossfade->value()},
        {Settings::VolumeKey, m_ui.volume->value() / 100.0},
        {Settings::GuestWebKey, flag(m_ui.guestWeb)},
        {Settings::GuestPortKey, m_ui.guestPort->value()},
        {Settings::GuestTokenKey, m_ui.guestToken->text()},
        {Settings::FairQueueKey, flag(m_ui.fairQueue)},
        {Settings::GuestLimitKey, m_ui.guestLimit->value()},
    };
}

// Centres the window the first time it is shown over another one, and afterwards leaves it where
// the owner put it. The fields are not reloaded here, so edits that could not be saved are still
// there.
void Preferences::showWindow(const QWidget* over) {
    if (!m_placed && over) {
        // Before the first show the window has not yet been given its laid-out size, and centring
        // would use the wrong one.
        adjustSize();
        QRect frame = frameGeometry();
        frame.moveCenter(over->frameGeometry().center());
        move(frame.topLeft());
        m_placed = true;
    }
    show();
    raise();
    activateWindow();
}

void Preferences::storeChanges() {
    // Only what the owner changed is written: an untouched window leaves the file alone.
    const QList<QPair<QString, QVariant>> shown = shownValues();
    // Changing the volume from 80 to 75 and nothing else gives a single pair, the volume key with
    // 0.75.
    QList<QPair<QString, QVariant>> changed;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // Compared with the snapshot rather than the current settings, so a value changed
        // elsewhere in the meantime is not overwritten by a control nobody touched.
        if (shown[i].second != m_shown.value(i).second)
            changed.append(shown[i]);
    }
    QString error;
    // With no changes save() is not called at all. After a failure the old snapshot stays, so the
    // same differences turn up at the next close; after a success the new values become the
    // baseline.
    if (!changed.isEmpty() && !m_settings->save(changed, &error))
        emit saveFailed(error); // shown again next time: the next close tries again
    else
        m_shown = shown;
    // Sent after a failed save as well, following saveFailed, so a listener cannot take it to mean
    // that the changes were stored.
    emit closed();
}

void Preferences::closeEvent(QCloseEvent* event) {
    // An open file chooser is cancelled first. reject() runs the finished handler before it
    // returns, which clears the pointer and leaves the path as it was before the values are
    // compared.
    if (m_libraryFileDialog)
        m_libraryFileDialog->reject();
    QWidget::closeEvent(event);
    storeChanges();
}

void Preferences::change() {
    // One chooser at a time: a second request brings the open one to the front.
    if (m_libraryFileDialog) {
        m_libraryFileDialog->raise();
        return;
    }
    m_libraryFileDialog = new QFileDialog(this, QStringLiteral("Choose the iTunes Library File"),
                                          QString(), QStringLiteral("iTunes library (*.xml)"));
    // The dialog deletes itself once closed, so the finished handler has to clear
    // m_libraryFileDialog, or the check above would use a dangling pointer.
    m_libraryFileDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_libraryFileDialog->setFileMode(QFileDialog::ExistingFile);
    m_libraryFileDialog->setOption(QFileDialog::DontUseNativeDialog);
    m_libraryFileDialog->setWindowModality(Qt::WindowModal); // a sheet on this window only
    // finished comes on cancel as well as on accept, so the pointer is cleared either way;
    // fileSelected would miss a cancel.
    connect(m_libraryFileDialog, &QFileDialog::finished, this, [this](int result) {
        // Read while the pointer is still set. value(0) below gives an empty string if the list is
        // empty, where indexing would be out of range.
        const QStringList files = m_libraryFileDialog->selectedFiles();
        m_libraryFileDialog = nullptr;
        chooserFinished(result == QDialog::Accepted, files.value(0));
    });
    // open() returns at once, without a nested event loop; the choice arrives through the handler
    // above.
    m_libraryFileDialog->open();
}

void Preferences::chooserFinished(bool accepted, const QString& filename) {
    if (accepted)
        m_ui.path->setText(filename);
}

// Starts from the folder now in the field, even one not yet stored. No pointer is kept, since
// nothing has to happen on cancel: fileSelected comes only when a choice is accepted, and the
// dialog deletes itself.
void Preferences::chooseMusicFolder() {
    auto* chooser =
        new QFileDialog(this, QStringLiteral("Choose the Music Folder"), m_ui.musicFolder->text());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setWindowModality(Qt::WindowModal);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& folder) { m_ui.musicFolder->setText(folder); });
    chooser->open();
}

// Just another edit of the field: the default path is saved at close, and only if it differs from
// the path in the snapshot.
void Preferences::reset() {
    m_ui.path->setText(Settings::DefaultPath);
}
