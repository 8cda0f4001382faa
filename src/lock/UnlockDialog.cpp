#include "UnlockDialog.h"

#include "ui_UnlockDialog.h"

UnlockDialog::UnlockDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), m_ui(new Ui::UnlockDialog) {
    m_ui->setupUi(this);
    connect(m_ui->administratorBox, &QComboBox::currentIndexChanged, this,
            &UnlockDialog::administratorChanged);
    connect(m_ui->unlockButton, &QPushButton::clicked, this, [this] {
        if (m_ui->responseField->isEnabled())
            emit answered();
    });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

UnlockDialog::~UnlockDialog() = default;

void UnlockDialog::setMessage(const QString& message) {
    m_ui->messageLabel->setText(message);
}

void UnlockDialog::setAdministrators(const QStringList& names) {
    const QSignalBlocker blocker(m_ui->administratorBox);
    m_ui->administratorBox->clear();
    m_ui->administratorBox->addItems(names);
    m_ui->administratorBox->setCurrentIndex(0);
}

int UnlockDialog::administrator() const {
    return m_ui->administratorBox->currentIndex();
}

void UnlockDialog::ask(const QString& prompt, bool echo) {
    if (!prompt.trimmed().isEmpty())
        m_ui->promptLabel->setText(prompt.trimmed());
    m_ui->responseField->setEchoMode(echo ? QLineEdit::Normal : QLineEdit::Password);
    m_ui->responseField->setEnabled(true);
    m_ui->unlockButton->setEnabled(true);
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
    wait();
    return response;
}

void UnlockDialog::showFeedback(const QString& text) {
    m_ui->feedbackLabel->setText(text);
}

QString UnlockDialog::feedback() const {
    return m_ui->feedbackLabel->text();
}
