#include "Preferences.h"

#include <algorithm>

#include "ui_Preferences.h"
#include "util/Check.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QIntValidator>
#include <QKeySequence>
#include <QLineEdit>
#include <QShortcut>

Preferences::Preferences(Settings* settings, QWidget* parent)
    : QWidget(parent, Qt::Window), m_ui(std::make_unique<Ui::Preferences>()), m_settings(settings) {
    JW_ASSERT(settings);
    m_ui->setupUi(this);
    // Integers only, negative ones included: they are stored as typed.
    for (QLineEdit* field :
         {m_ui->maxQueueTextField, m_ui->betweenTextField, m_ui->repeatTextField})
        field->setValidator(new QIntValidator(field));
    m_ui->guestPortTextField->setValidator(new QIntValidator(1, 65535, m_ui->guestPortTextField));
    connect(m_ui->changeButton, &QPushButton::clicked, this, &Preferences::change);
    connect(m_ui->resetButton, &QPushButton::clicked, this, &Preferences::reset);
    connect(m_ui->musicFolderButton, &QPushButton::clicked, this, &Preferences::chooseMusicFolder);
    // Each field is wide enough for its hint, in the owner's font.
    for (QLineEdit* field : findChildren<QLineEdit*>()) {
        const int hint = field->fontMetrics().horizontalAdvance(field->placeholderText());
        if (hint > 0)
            field->setMinimumWidth(hint + 4 * field->fontMetrics().averageCharWidth());
    }
    auto* closeShortcut = new QShortcut(QKeySequence::Close, this);
    connect(closeShortcut, &QShortcut::activated, this, &QWidget::close);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    fill();
}

Preferences::~Preferences() = default;

void Preferences::fill() {
    JW_ASSERT(m_ui->pathTextView && m_ui->maxQueueTextField);
    m_ui->pathTextView->setPlainText(m_settings->path());
    m_ui->musicFolderTextField->setText(m_settings->musicFolder());
    m_ui->maxQueueTextField->setText(QString::number(m_settings->maxQueue()));
    m_ui->favoriteMusicTextField->setText(m_settings->favoriteMusic());
    m_ui->betweenTextField->setText(QString::number(m_settings->betweenCount()));
    m_ui->repeatTextField->setText(QString::number(m_settings->repeatMinutes()));
    m_ui->levelLoudnessButton->setChecked(m_settings->levelLoudness());
    m_ui->crossfadeTextField->setText(QString::number(m_settings->crossfadeSeconds()));
    m_ui->guestWebButton->setChecked(m_settings->guestWeb());
    m_ui->guestPortTextField->setText(QString::number(m_settings->guestPort()));
    m_ui->shuffleButton->setChecked(m_settings->shuffle());
    m_ui->lockAtStartButton->setChecked(m_settings->lockAtStart());
    m_ui->emptyButton->setChecked(m_settings->playEmpty());
    m_ui->betweenButton->setChecked(m_settings->playBetween());
    (m_settings->favoriteOr() ? m_ui->favoriteAnyButton : m_ui->favoriteAllButton)
        ->setChecked(true);
    m_shown = shownValues();
}

QList<QPair<QString, QVariant>> Preferences::shownValues() const {
    return {
        {Settings::PathKey, m_ui->pathTextView->toPlainText()},
        {Settings::MaxQueueKey, intValue(m_ui->maxQueueTextField->text())},
        {Settings::PlayEmptyKey, m_ui->emptyButton->isChecked() ? 1 : 0},
        {Settings::PlayBetweenKey, m_ui->betweenButton->isChecked() ? 1 : 0},
        {Settings::ShuffleKey, m_ui->shuffleButton->isChecked() ? 1 : 0},
        {Settings::BetweenCountKey, intValue(m_ui->betweenTextField->text())},
        {Settings::FavoriteMusicKey, m_ui->favoriteMusicTextField->text()},
        {Settings::FavoriteOrKey, m_ui->favoriteAnyButton->isChecked() ? 1 : 0},
        {Settings::MusicFolderKey, m_ui->musicFolderTextField->text()},
        {Settings::LockAtStartKey, m_ui->lockAtStartButton->isChecked() ? 1 : 0},
        {Settings::RepeatMinutesKey, intValue(m_ui->repeatTextField->text())},
        {Settings::LevelLoudnessKey, m_ui->levelLoudnessButton->isChecked() ? 1 : 0},
        {Settings::CrossfadeSecondsKey,
         std::clamp(intValue(m_ui->crossfadeTextField->text()), 0, Settings::MaxCrossfadeSeconds)},
        {Settings::GuestWebKey, m_ui->guestWebButton->isChecked() ? 1 : 0},
        {Settings::GuestPortKey, intValue(m_ui->guestPortTextField->text())},
    };
}

void Preferences::showWindow(const QWidget* over) {
    if (!m_placed && over) {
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

int Preferences::intValue(const QString& text) {
    bool ok = false;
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
    if (!changed.isEmpty() && !m_settings->save(changed, &error))
        emit saveFailed(error); // shown again next time: the next close tries again
    else
        m_shown = shown;
    emit closed();
}

void Preferences::closeEvent(QCloseEvent* event) {
    if (m_libraryFileDialog)
        m_libraryFileDialog->reject();
    QWidget::closeEvent(event);
    storeChanges();
}

void Preferences::change() {
    if (m_libraryFileDialog) {
        m_libraryFileDialog->raise();
        return;
    }
    m_libraryFileDialog = new QFileDialog(this, QStringLiteral("Choose the iTunes Library File"),
                                          QString(), QStringLiteral("iTunes library (*.xml)"));
    m_libraryFileDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_libraryFileDialog->setFileMode(QFileDialog::ExistingFile);
    m_libraryFileDialog->setOption(QFileDialog::DontUseNativeDialog);
    m_libraryFileDialog->setWindowModality(Qt::WindowModal); // a sheet on this window only
    connect(m_libraryFileDialog, &QFileDialog::finished, this, [this](int result) {
        const QStringList files = m_libraryFileDialog->selectedFiles();
        m_libraryFileDialog = nullptr;
        chooserFinished(result == QDialog::Accepted, files.value(0));
    });
    m_libraryFileDialog->open();
}

void Preferences::chooserFinished(bool accepted, const QString& filename) {
    if (accepted)
        m_ui->pathTextView->setPlainText(filename);
}

void Preferences::chooseMusicFolder() {
    auto* chooser = new QFileDialog(this, QStringLiteral("Choose the Music Folder"),
                                    m_ui->musicFolderTextField->text());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setWindowModality(Qt::WindowModal);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& folder) { m_ui->musicFolderTextField->setText(folder); });
    chooser->open();
}

void Preferences::reset() {
    m_ui->pathTextView->setPlainText(Settings::DefaultPath);
}
