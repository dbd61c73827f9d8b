#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <memory>
#include <optional>

namespace zelvo {

// Protected per-user storage for secret values (session token, account and protocol passwords).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Secret Service keyring through QtKeychain. When the keyring cannot be reached the secrets live in
// memory for the rest of this run and one warning is logged; they are never written to disk.
class KeyringSecretStore : public SecretStore {
public:
    explicit KeyringSecretStore(QString service);
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    bool keyringAvailable() const { return m_available; }

private:
    void fallBackToMemory(const QString& reason);

    QString m_service;
    bool m_available = true;
    QHash<QString, QString> m_memory;
};

// Secrets in memory only (tests, and the fallback above).
class MemorySecretStore : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QString> m_values;
};

} // namespace zelvo
