/*
 * Loads the packaged PEM file and adds its certificates to the process-wide default TLS
 * configuration, so that connections made afterwards trust them. appMain awaits this before the
 * rest of start-up.
 */
#include "main/certificates.h"

#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace zelvo {

QCoro::Task<void> setupCertificates() {
    const QString path = paths::assetPath(QStringLiteral("assets/isrgrootx1.pem"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw AppError(QStringLiteral("Unable to load asset: assets/isrgrootx1.pem (%1)").arg(file.errorString()));
    }
    const QByteArray pem = file.readAll();
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    // fromData answers an empty list for unreadable PEM. All parsed certificates are added, but
    // only the first is checked and logged.
    if (certificates.isEmpty() || certificates.first().isNull()) {
        throw AppError(QStringLiteral("TlsException: assets/isrgrootx1.pem holds no valid certificate"));
    }
    // The default configuration is copied, extended and set back, so only configurations taken
    // after this call carry the added roots.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    debugLog(QStringLiteral("Trusted root certificate installed: ") +
             certificates.first().subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", ")));
    co_return;
}

} // namespace zelvo
