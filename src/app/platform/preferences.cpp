/*
 * Holds plain preferences as a JSON object in memory, loaded once by ensureReady before the first
 * read or write, and writes the whole object back to the file after each plain change. Keys that
 * isSecret marks go to the SecretStore instead, cached in m_secretCache so repeated reads skip the
 * store. On first load any secret found in the file is moved into the store and the file rewritten
 * without it.
 */
#include "platform/preferences.h"

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/pref_keys.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace zelvo {

namespace {

std::unique_ptr<Preferences> g_instance;
// Secret store handed over by resetInstance and used by the next instance() in place of a new
// keyring store.
std::unique_ptr<SecretStore> g_pendingSecrets;

// ZELVO_KEYRING_SERVICE, when set and non-empty, names the keyring service; otherwise "ZelvoVPN".
QString keyringService() {
    const QByteArray env = qgetenv("ZELVO_KEYRING_SERVICE");
    return env.isEmpty() ? QStringLiteral("ZelvoVPN") : QString::fromUtf8(env);
}

} // namespace

Preferences& Preferences::instance() {
    if (!g_instance) {
        std::unique_ptr<SecretStore> secrets =
            g_pendingSecrets ? std::move(g_pendingSecrets) : std::make_unique<KeyringSecretStore>(keyringService());
        g_instance = std::make_unique<Preferences>(paths::appConfigDir() + QStringLiteral("/preferences.json"),
                                                   std::move(secrets));
    }
    return *g_instance;
}

// The old instance is destroyed before the replacement store is parked, so the next instance()
// builds a fresh object that rereads the file; a null argument means the keyring.
void Preferences::resetInstance(std::unique_ptr<SecretStore> secrets) {
    g_instance.reset();
    g_pendingSecrets = std::move(secrets);
}

Preferences::Preferences(QString filePath, std::unique_ptr<SecretStore> secrets)
    : m_filePath(std::move(filePath)), m_secrets(std::move(secrets)) {}

Preferences::~Preferences() = default;

void Preferences::loadFile() {
    QFile file(m_filePath);
    // A missing file is a normal first run: values stay empty and nothing is written until the
    // first change.
    if (!file.exists()) {
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        debugLog(QStringLiteral("⚠️ Preferences file cannot be read (%1); starting empty").arg(file.errorString()));
        return;
    }
    const QByteArray data = file.readAll();
    file.close();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // A top-level value other than an object counts as unparsable, just like a syntax error.
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        m_values = doc.object();
        return;
    }
    // Keep the unreadable file for inspection instead of overwriting it.
    const QString aside = m_filePath + QStringLiteral(".corrupt-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // Renaming the bad file away keeps the next saveFile from overwriting it; the timestamp suffix
    // keeps each bad copy separate.
    const bool moved = QFile::rename(m_filePath, aside);
    debugLog(QStringLiteral("⚠️ Preferences file does not parse (%1); %2 and starting empty")
                 .arg(error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object"),
                      moved ? QStringLiteral("kept aside as ") + aside : QStringLiteral("could not move it aside")));
}

void Preferences::saveFile() {
    // Creates the folder first, since on a first run the configuration folder may not exist yet.
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    // QSaveFile writes a temporary file and renames it over the target on commit, so a failed
    // write leaves the previous file intact.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        debugLog(QStringLiteral("❌ Preferences file cannot be written: ") + file.errorString());
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(m_values).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        debugLog(QStringLiteral("❌ Preferences file cannot be written: ") + file.errorString());
    }
}

// Loads the file once; callers arriving while the first load is suspended on a keyring write wait
// for the ready signal instead of loading again.
QCoro::Task<void> Preferences::ensureReady() {
    if (m_ready) {
        co_return;
    }
    if (m_loading) {
        co_await qCoro(this, &Preferences::ready);
        co_return;
    }
    m_loading = true;
    loadFile();
    bool moved = false;
    for (const prefkey::KeyInfo& info : prefkey::kAllKeys) {
        const QString key(info.name);
        if (!info.secret || !m_values.contains(key)) {
            continue;
        }
        // take removes the key from the plain values even when it is not a string, so a non-string
        // secret is dropped rather than migrated.
        const QJsonValue value = m_values.take(key);
        moved = true;
        if (value.isString()) {
            m_secretCache.insert(key, value.toString());
            co_await m_secrets->write(key, value.toString());
            debugLog(
                QStringLiteral("🔐 Moved a plain value of \"%1\" from the preferences file to the keyring").arg(key));
        }
    }
    if (moved) {
        saveFile();
    }
    m_ready = true;
    m_loading = false;
    emit ready();
}

QCoro::Task<std::optional<QString>> Preferences::getString(QString key) {
    co_await ensureReady();
    if (prefkey::isSecret(key)) {
        // Cached secrets skip the store; a missing secret is not cached, so each later read asks
        // the store again.
        if (m_secretCache.contains(key)) {
            co_return m_secretCache.value(key);
        }
        const std::optional<QString> value = co_await m_secrets->read(key);
        if (value) {
            m_secretCache.insert(key, *value);
        }
        co_return value;
    }
    // A value of another JSON type under this key reads as absent, for example true read through
    // getString.
    const QJsonValue value = m_values.value(key);
    if (!value.isString()) {
        co_return std::nullopt;
    }
    co_return value.toString();
}

QCoro::Task<std::optional<bool>> Preferences::getBool(QString key) {
    co_await ensureReady();
    const QJsonValue value = m_values.value(key);
    if (!value.isBool()) {
        co_return std::nullopt;
    }
    co_return value.toBool();
}

QCoro::Task<std::optional<qint64>> Preferences::getInt(QString key) {
    co_await ensureReady();
    const QJsonValue value = m_values.value(key);
    if (!value.isDouble()) {
        co_return std::nullopt;
    }
    const double number = value.toDouble();
    // JSON numbers are doubles, so only whole values come back: 3.0 gives 3, while 2.5 truncates
    // to 2, which differs from 2.5 and so yields nullopt.
    const auto integer = static_cast<qint64>(number);
    if (static_cast<double>(integer) != number) {
        co_return std::nullopt;
    }
    co_return integer;
}

QCoro::Task<bool> Preferences::containsKey(QString key) {
    // A secret counts as present when getString finds it in the cache or the store.
    if (prefkey::isSecret(key)) {
        co_return (co_await getString(key)).has_value();
    }
    co_await ensureReady();
    co_return m_values.contains(key);
}

QCoro::Task<void> Preferences::setPlain(const QString& key, const QJsonValue& value) {
    co_await ensureReady();
    m_values.insert(key, value);
    saveFile();
}

QCoro::Task<void> Preferences::setString(QString key, QString value) {
    // Secrets never touch the file; the cache is updated before the store write, so reads during
    // the write already see the new value.
    if (prefkey::isSecret(key)) {
        co_await ensureReady();
        m_secretCache.insert(key, value);
        co_await m_secrets->write(key, value);
        co_return;
    }
    co_await setPlain(key, value);
}

QCoro::Task<void> Preferences::setBool(QString key, bool value) {
    co_await setPlain(key, value);
}

QCoro::Task<void> Preferences::setInt(QString key, qint64 value) {
    co_await setPlain(key, QJsonValue(value));
}

QCoro::Task<void> Preferences::remove(QString key) {
    co_await ensureReady();
    if (prefkey::isSecret(key)) {
        m_secretCache.remove(key);
        co_await m_secrets->remove(key);
        co_return;
    }
    if (m_values.contains(key)) {
        m_values.remove(key);
        saveFile();
    }
}

QCoro::Task<void> Preferences::clear() {
    co_await ensureReady();
    // Empties the file of every plain value, then removes each declared secret key from the store
    // one by one.
    m_values = QJsonObject();
    m_secretCache.clear();
    saveFile();
    for (const prefkey::KeyInfo& info : prefkey::kAllKeys) {
        if (info.secret) {
            co_await m_secrets->remove(QString(info.name));
        }
    }
}

} // namespace zelvo
