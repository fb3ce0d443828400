#pragma once
#include <QString>

namespace kivo::test {

// A throw-away certificate authority and a server certificate it signed, written as
// PEM files into a folder. The server certificate names 127.0.0.1 and localhost
// unless told otherwise; validDays below 0 makes one that has already expired.
struct TTestCertificates {
    QString CAFile;
    QString CertFile;
    QString KeyFile;
};

TTestCertificates MakeTestCertificates(const QString &folder, const QString &hostName = QStringLiteral("127.0.0.1"),
                                       int validDays = 30);

} // namespace kivo::test
