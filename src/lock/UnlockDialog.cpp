/*
 * Shows the unlock panel and passes one answer at a time to whoever drives it. ask opens the
 * field, a click on the unlock button emits answered, and takeResponse then fetches the text and
 * closes the field through wait until the next ask. Whether the field is enabled is thus the state
 * that says an answer is due; the click handler and the choice of focus both go by it. As a panel
 * it follows its parent's size through an event filter.
 */
#include "UnlockDialog.h"

#include "ui_UnlockDialog.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

UnlockDialog::UnlockDialog(QWidget* window) : QDialog(window), m_ui(new Ui::UnlockDialog) {
    m_ui->setupUi(this);
    if (window) {
        setWindowFlags(Qt::Widget); // QDialog makes itself a window unless told afterwards
        m_ui->panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        // Over the whole window, following its size; what lies beneath takes no click.
        window->installEventFilter(this);
        setGeometry(window->rect());
    }
    // A list, not a combo box: a combo box's popup would hold the keyboard and let go of it.
    connect(m_ui->administratorList, &QListWidget::currentRowChanged, this,
            &UnlockDialog::administratorChanged);
    connect(m_ui->unlockButton, &QPushButton::clicked, this, [this] {
        if (m_ui->responseField->isEnabled())
            emit answered();
    });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

UnlockDialog::~UnlockDialog() = default;

bool UnlockDialog::eventFilter(QObject* watched, QEvent* event) {
    // Only watches: the event goes on to the base class, so the window still handles its own
    // resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QDialog::eventFilter(watched, event);
}

void UnlockDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (isWindow())
        return;
    // The panel is fitted again and raised above its siblings at each showing. Focus goes to the
    // list while the field is disabled, since a disabled widget takes none.
    setGeometry(parentWidget()->rect());
    raise();
    if (m_ui->responseField->isEnabled())
        m_ui->responseField->setFocus();
    else
        m_ui->administratorList->setFocus();
}

void UnlockDialog::paintEvent(QPaintEvent* event) {
    if (isWindow()) {
        QDialog::paintEvent(event);
        return;
    }
    // The window beneath, dimmed: it waits for the administrator.
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
}

void UnlockDialog::setMessage(const QString& message) {
    m_ui->messageLabel->setText(message);
}

void UnlockDialog::setAdministrators(const QStringList& names) {
    // Clearing and refilling would otherwise emit administratorChanged for choices nobody made.
    const QSignalBlocker blocker(m_ui->administratorList);
    m_ui->administratorList->clear();
    m_ui->administratorList->addItems(names);
    m_ui->administratorList->setCurrentRow(0);
    // As tall as the names, up to a few; more scroll.
    const int rows = int(std::clamp<qsizetype>(names.size(), 1, 4));
    // Two names give two rows, nine give four, and an empty list still counts as one.
    m_ui->administratorList->setFixedHeight(m_ui->administratorList->sizeHintForRow(0) * rows +
                                            2 * m_ui->administratorList->frameWidth());
}

// The row matches the order given to setAdministrators; -1 when the list is empty.
int UnlockDialog::administrator() const {
    return m_ui->administratorList->currentRow();
}

QStringList UnlockDialog::administrators() const {
    QStringList names;
    for (int i = 0; i < m_ui->administratorList->count(); ++i)
        names << m_ui->administratorList->item(i)->text();
    return names;
}

void UnlockDialog::chooseAdministrator(int index) {
    // An index out of range is ignored and the present choice stays.
    if (index >= 0 && index < m_ui->administratorList->count())
        m_ui->administratorList->setCurrentRow(index);
}

void UnlockDialog::ask(const QString& prompt, bool echo) {
    if (!prompt.trimmed().isEmpty())
        m_ui->promptLabel->setText(prompt.trimmed());
    m_ui->responseField->setEchoMode(echo ? QLineEdit::Normal : QLineEdit::Password);
    m_ui->responseField->setEnabled(true);
    m_ui->unlockButton->setEnabled(true);
    // Comes after the enabling, because a disabled field would not get the keyboard.
    m_ui->responseField->setFocus();
}

void UnlockDialog::wait() {
    m_ui->responseField->clear();
    m_ui->responseField->setEnabled(false);
    m_ui->unlockButton->setEnabled(false);
}

QByteArray UnlockDialog::takeResponse() {
    QString text = m_ui->responseField->text();
    QByteArray response = text.toUtf8();
    text.fill(QChar(0)); // our copy; the field's own is cleared next
    // Clears the field, so it must follow the copying into response.
    wait();
    return response;
}

void UnlockDialog::showFeedback(const QString& text) {
    m_ui->feedbackLabel->setText(text);
}

QString UnlockDialog::feedback() const {
    return m_ui->feedbackLabel->text();
}
