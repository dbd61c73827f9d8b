#include "platform/device_facts.h"

#include <QByteArray>
#include <QFile>
#include <QHostInfo>
#include <QMessageAuthenticationCode>
#include <QSysInfo>
#include <QUuid>

namespace zelvo::device {

namespace {

// Application id used as the HMAC key, as systemd asks applications to do with the machine id
// (sd_id128_get_machine_app_specific). Fixed: changing it changes every device's identity.
constexpr QByteArrayView kAppKey = "0e4b1c5d-zelvovpn-device-id-v1";

bool isMachineId(const QByteArray& id) {
    if (id.size() != 32) {
        return false;
    }
    for (const char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) {
            return false;
        }
    }
    // An all-zero id means "not initialised yet".
    return id != QByteArray(32, '0');
}

} // namespace

QString machineIdFromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray id = file.read(64).trimmed().toLower();
    if (!isMachineId(id)) {
        return {};
    }
    QByteArray digest =
        QMessageAuthenticationCode::hash(QByteArray::fromHex(id), kAppKey.toByteArray(), QCryptographicHash::Sha256)
            .left(16);
    // Mark it as a random (version 4, RFC 4122 variant) UUID, like systemd's app-specific ids.
    digest[6] = char((digest[6] & 0x0F) | 0x40);
    digest[8] = char((digest[8] & 0x3F) | 0x80);
    return QUuid::fromRfc4122(digest).toString(QUuid::WithoutBraces);
}

QString machineId() {
    return machineIdFromFile(QStringLiteral("/etc/machine-id"));
}

QString hostName() {
    QString name = QSysInfo::machineHostName().trimmed();
    if (name.isEmpty()) {
        return {};
    }
    const QString domain = QHostInfo::localDomainName().trimmed();
    if (!domain.isEmpty() && !name.contains(QLatin1Char('.'))) {
        name += QLatin1Char('.') + domain;
    }
    return name;
}

} // namespace zelvo::device
