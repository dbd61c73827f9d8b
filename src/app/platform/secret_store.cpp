/*
 * Keeps secrets in the keyring through QtKeychain jobs awaited as coroutines, with an in-memory
 * map used once the keyring has failed and for entries the keyring does not hold.
 */
#include "platform/secret_store.h"

#include "platform/log.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

namespace zelvo {

KeyringSecretStore::KeyringSecretStore(QString service) : m_service(std::move(service)) {}

void KeyringSecretStore::fallBackToMemory(const QString& reason) {
    // Only the first failure logs; afterwards every call goes straight to memory for the rest of
    // the run.
    if (!m_available) {
        return;
    }
    m_available = false;
    debugLog(
        QStringLiteral("⚠️ Keyring unavailable (%1): secrets are kept in memory for this run only").arg(reason));
}

QCoro::Task<std::optional<QString>> KeyringSecretStore::read(QString key) {
    if (m_available) {
        auto* job = new QKeychain::ReadPasswordJob(m_service);
        job->setAutoDelete(true);
        job->setKey(key);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        if (job->error() == QKeychain::NoError) {
            co_return job->textData();
        }
        // A missing keyring entry still falls back to a value written to memory earlier.
        if (job->error() == QKeychain::EntryNotFound) {
            co_return m_memory.contains(key) ? std::optional<QString>(m_memory.value(key)) : std::nullopt;
        }
        // Any other error disables the keyring, and the lookup below reads memory instead.
        fallBackToMemory(job->errorString());
    }
    if (m_memory.contains(key)) {
        co_return m_memory.value(key);
    }
    co_return std::nullopt;
}

QCoro::Task<void> KeyringSecretStore::write(QString key, QString value) {
    if (m_available) {
        auto* job = new QKeychain::WritePasswordJob(m_service);
        job->setAutoDelete(true);
        job->setKey(key);
        job->setTextData(value);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        if (job->error() == QKeychain::NoError) {
            // Once the keyring holds the value, any copy left in memory from before is dropped.
            m_memory.remove(key);
            co_return;
        }
        fallBackToMemory(job->errorString());
    }
    // Reached when the keyring is unavailable or this write failed, so the value lasts only for
    // this run.
    m_memory.insert(key, value);
}

QCoro::Task<void> KeyringSecretStore::remove(QString key) {
    // The memory copy goes first, so the key is gone from memory even if the keyring delete then
    // fails.
    m_memory.remove(key);
    if (!m_available) {
        co_return;
    }
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(key);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    // A missing entry counts as removed; other errors switch the store to memory.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        fallBackToMemory(job->errorString());
    }
}

// Plain map with no keyring involved.
QCoro::Task<std::optional<QString>> MemorySecretStore::read(QString key) {
    if (m_values.contains(key)) {
        co_return m_values.value(key);
    }
    co_return std::nullopt;
}

QCoro::Task<void> MemorySecretStore::write(QString key, QString value) {
    m_values.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySecretStore::remove(QString key) {
    m_values.remove(key);
    co_return;
}

} // namespace zelvo
