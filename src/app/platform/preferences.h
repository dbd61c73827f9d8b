#pragma once

#include "platform/secret_store.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace zelvo {

// The persistent key-value preferences store: text, boolean and integer values under string keys.
// Plain values live in one JSON file that is replaced atomically on every change; the secret keys
// (see pref_keys.h) are routed to the SecretStore. A plain value found in the file under a secret
// key is moved to the SecretStore and removed from the file.
class Preferences : public QObject {
    Q_OBJECT
public:
    // The process-wide store on <AppConfigLocation>/preferences.json with the keyring.
    static Preferences& instance();

    Preferences(QString filePath, std::unique_ptr<SecretStore> secrets);
    ~Preferences() override;

    QCoro::Task<std::optional<QString>> getString(QString key);
    QCoro::Task<std::optional<bool>> getBool(QString key);
    QCoro::Task<std::optional<qint64>> getInt(QString key);
    QCoro::Task<bool> containsKey(QString key);

    QCoro::Task<void> setString(QString key, QString value);
    QCoro::Task<void> setBool(QString key, bool value);
    QCoro::Task<void> setInt(QString key, qint64 value);
    QCoro::Task<void> remove(QString key);
    QCoro::Task<void> clear();

    QString filePath() const { return m_filePath; }

    // Tests: forget the process-wide instance so that the next instance() reads the file again, as
    // a new run would. The secret store may be replaced at the same time (null keeps the keyring).
    static void resetInstance(std::unique_ptr<SecretStore> secrets = nullptr);

signals:
    void ready();

private:
    QCoro::Task<void> ensureReady();
    void loadFile();
    void saveFile();
    QCoro::Task<void> setPlain(const QString& key, const QJsonValue& value);

    QString m_filePath;
    std::unique_ptr<SecretStore> m_secrets;
    QJsonObject m_values;
    QHash<QString, QString> m_secretCache;
    bool m_ready = false;
    bool m_loading = false;
};

} // namespace zelvo
