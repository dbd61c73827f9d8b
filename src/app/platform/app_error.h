#pragma once

#include <QString>
#include <exception>
#include <string>

namespace zelvo {

// Failures travel as exceptions carrying a message text; each sequence catches them at its
// outer level and turns them into state, a log line or a banner.
class AppError : public std::exception {
public:
    explicit AppError(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// Text of any caught exception, for log lines.
inline QString errorText(const std::exception& e) {
    if (auto* app = dynamic_cast<const AppError*>(&e)) {
        return app->message();
    }
    return QString::fromUtf8(e.what());
}

} // namespace zelvo
