#pragma once

#include <QString>
#include <QStringList>

namespace smsc::test {

// A certificate authority of the test's own, in a folder of its own, and the server certificates
// it signs: for the HTTPS gateway on 127.0.0.1, trusted only where the test says so.
class TestCa {
public:
    explicit TestCa(const QString& folder, const QString& name = QStringLiteral("Test CA"));
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA's certificate (PEM).
    QString caFile() const { return m_caFile; }

    struct Issued {
        QString certFile; // the certificate, then the CA's: the chain a server sends
        QString keyFile;
    };
    // A server certificate for these subject alternative names ("DNS:localhost", "IP:127.0.0.1"),
    // valid from `fromDays` to `toDays` days from now.
    Issued issue(const QString& fileName, const QStringList& names, int fromDays = -1, int toDays = 30);

private:
    QString m_folder;
    QString m_caFile;
    void* m_key = nullptr;  // EVP_PKEY
    void* m_cert = nullptr; // X509
};

} // namespace smsc::test
