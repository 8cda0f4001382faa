#pragma once

#include <QString>

// An error in the domain "JW" with a description and a numeric code. Every error the
// jukebox makes itself has code 0.
class WebError {
public:
    explicit WebError(QString description, int code = 0)
        : m_description(std::move(description)), m_code(code) {}

    static QString domain() { return QStringLiteral("JW"); }
    int code() const { return m_code; }
    const QString& description() const { return m_description; }

private:
    QString m_description;
    int m_code;
};
