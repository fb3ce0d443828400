#pragma once
#include <QString>
#include <stdexcept>

namespace kivo {
// The program's own error: carries the text the general error report shows.
class EKivoError : public std::runtime_error {
public:
    explicit EKivoError(const QString &message)
        : std::runtime_error(message.toStdString()), FMessage(message) {}
    const QString &Message() const { return FMessage; }

private:
    QString FMessage;
};
}
