/*
 * Keeps accounts in one JSON object that is loaded from accounts.json at construction and written
 * back whole by save after every change. User records live in m_users, a copy of the users array
 * that save puts back into m_data, while the id counters, the per-protocol VPN accounts and other
 * top-level keys stay in m_data directly. Passwords pass through hashPassword and verifyPassword,
 * which wrap OpenSSL PBKDF2, and tokens are stored as SHA-256 hex digests that are compared
 * through constantTimeEquals. Mutating methods find the user through userRecord, edit a copy of
 * the nested array or object, write that copy back into the record and then call save.
 */
#include "account_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>
#include <openssl/evp.h>

namespace zelvo::demo {

namespace {

// Top-level keys of the stored object: the users array, and the object of VPN accounts keyed first
// by protocol and then by user name.
const QString kUsers = QStringLiteral("users");
const QString kVpn = QStringLiteral("vpn_accounts");

// Draws from the operating system's random source through QRandomGenerator::system(); the callers
// here ask for 16 and 30 bytes.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + count));
    return bytes;
}

// Lowercase hex of SHA-256, 64 characters long; this text, not the token, is what the store keeps
// and compares.
QString tokenDigest(const QString& token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Runs of anything but lowercase ASCII letters and digits become one dash, and dashes at either
// end are dropped: "Ann Lee!" becomes "ann-lee-" and then "ann-lee". A name with no ASCII letters
// or digits yields "user".
QString slugify(const QString& name) {
    QString slug = name.toLower();
    slug.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    slug.remove(QRegularExpression(QStringLiteral("^-+|-+$")));
    return slug.isEmpty() ? QStringLiteral("user") : slug;
}

QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations, int length) {
    const QByteArray secret = password.toUtf8();
    QByteArray key(length, Qt::Uninitialized);
    // PKCS5_PBKDF2_HMAC returns 1 on success; any other result becomes a StoreError, so callers
    // never receive an unfilled key.
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), iterations,
                          EVP_sha256(), length, reinterpret_cast<unsigned char*>(key.data())) != 1) {
        throw StoreError("PBKDF2 failed");
    }
    return key;
}

} // namespace

QString isoUtc(const QDateTime& time) {
    const QDateTime utc = time.toUTC();
    // Qt formats to milliseconds, and the appended zeros pad the fraction to six digits: a time of
    // 12:30:05.123 ends in "T12:30:05.123000Z".
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000Z");
}

QJsonObject hashPassword(const QString& password, int iterations) {
    // A fresh 16-byte salt on each call means hashing one password twice gives two different
    // records; the salt and the 32-byte key are stored as Base64.
    const QByteArray salt = randomBytes(16);
    const QByteArray key = pbkdf2(password, salt, iterations, 32);
    return QJsonObject{{QStringLiteral("algorithm"), QStringLiteral("pbkdf2-sha256")},
                       {QStringLiteral("iterations"), iterations},
                       {QStringLiteral("salt"), QString::fromLatin1(salt.toBase64())},
                       {QStringLiteral("hash"), QString::fromLatin1(key.toBase64())}};
}

bool verifyPassword(const QString& password, const QJsonObject& record) {
    if (record.value(QStringLiteral("algorithm")).toString() != QStringLiteral("pbkdf2-sha256")) {
        return false;
    }
    // A missing or non-numeric count reads as 0 and fails the check below, as do an empty or
    // undecodable salt and hash.
    const int iterations = record.value(QStringLiteral("iterations")).toInt();
    const QByteArray salt = QByteArray::fromBase64(record.value(QStringLiteral("salt")).toString().toLatin1());
    const QByteArray expected = QByteArray::fromBase64(record.value(QStringLiteral("hash")).toString().toLatin1());
    if (iterations <= 0 || salt.isEmpty() || expected.isEmpty()) {
        return false;
    }
    // Deriving as many bytes as the stored hash holds lets the comparison work for any stored key
    // length.
    const QByteArray key = pbkdf2(password, salt, iterations, int(expected.size()));
    return constantTimeEquals(key, expected);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    // Compare digests so that the time depends on neither content nor length.
    const QByteArray da = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    // Both digests are 32 bytes, so the loop always runs 32 times and ORs every byte difference
    // into diff, with no early exit.
    unsigned char diff = 0;
    for (int i = 0; i < da.size(); ++i) {
        diff |= static_cast<unsigned char>(da[i] ^ db[i]);
    }
    return diff == 0;
}

AccountStore::AccountStore(QString dataDir, int passwordIterations)
    : m_path(QDir(dataDir).filePath(QStringLiteral("accounts.json"))), m_iterations(passwordIterations) {
    // mkpath also succeeds when the folder already exists; only a failure to create it throws, and
    // that happens before any file is touched.
    if (!QDir().mkpath(dataDir)) {
        throw StoreError(QStringLiteral("cannot create the data folder %1").arg(dataDir).toStdString());
    }
    QFile file(m_path);
    if (!file.exists()) {
        // A missing file starts an empty store at version 1; nothing is written until the first
        // save.
        m_data = QJsonObject{{QStringLiteral("version"), 1}};
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw StoreError(QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString()).toStdString());
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Parse errors and a top-level array are both refused with a StoreError, so a damaged file is
    // never replaced by an empty store.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw StoreError(QStringLiteral("%1 is not a valid account store (%2); it was left as it is")
                             .arg(m_path, error.error != QJsonParseError::NoError ? error.errorString()
                                                                                  : QStringLiteral("not an object"))
                             .toStdString());
    }
    m_data = doc.object();
    // Users are copied out of m_data, and the users array still held in m_data is replaced on the
    // next save. Entries that are not objects become empty objects.
    for (const QJsonValue& value : m_data.value(kUsers).toArray()) {
        m_users.append(value.toObject());
    }
}

void AccountStore::save() {
    QJsonArray users;
    for (const QJsonObject& user : m_users) {
        users.append(user);
    }
    m_data.insert(kUsers, users);
    // QSaveFile writes to a temporary file, and commit replaces accounts.json only on success, so
    // a failed write leaves the previous file in place. The in-memory change stays either way, and
    // the caller gets the StoreError.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw StoreError(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()).toStdString());
    }
    // Permissions are set to owner read and write before any data is written, so the committed
    // file is closed to others.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(m_data).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        throw StoreError(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()).toStdString());
    }
}

// A linear search by "id". The pointer refers into m_users, so edits through it reach the next
// save; like any pointer into a QList, it can dangle once the list grows.
QJsonObject* AccountStore::userRecord(qint64 userId) {
    for (QJsonObject& user : m_users) {
        if (user.value(QStringLiteral("id")).toInteger() == userId) {
            return &user;
        }
    }
    return nullptr;
}

const QJsonObject* AccountStore::userRecord(qint64 userId) const {
    // The const overload reuses the mutable search and hands the result out only as a pointer to
    // const.
    return const_cast<AccountStore*>(this)->userRecord(userId);
}

QJsonObject AccountStore::findUserByEmail(const QString& email) const {
    for (const QJsonObject& user : m_users) {
        // The comparison ignores case, so two addresses that differ only in letter case find the
        // same record; the first match wins.
        if (user.value(QStringLiteral("email")).toString().compare(email, Qt::CaseInsensitive) == 0) {
            return user;
        }
    }
    return {};
}

QJsonObject AccountStore::createUser(const QString& name, const QString& email, const QString& password,
                                     int trialDays) {
    // Ids come from a counter in m_data that starts at 1 when absent, so a fresh store hands out
    // 1, 2, 3 and so on, and a loaded store continues from its saved counter.
    const qint64 id = m_data.value(QStringLiteral("next_user_id")).toInteger(1);
    m_data.insert(QStringLiteral("next_user_id"), id + 1);
    // Slugs are unique: a taken one gets a numeric suffix.
    const QString base = slugify(name);
    QString slug = base;
    // Suffixes start at 2: with "ann-lee" and "ann-lee-2" taken, the loop tries "ann-lee-2" and
    // then settles on "ann-lee-3".
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const QJsonObject& user : m_users) {
            taken = taken || user.value(QStringLiteral("slug")).toString() == slug;
        }
        if (!taken) {
            break;
        }
        slug = base + QLatin1Char('-') + QString::number(n);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonObject user{{QStringLiteral("id"), id},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("slug"), slug},
                     {QStringLiteral("email"), email},
                     {QStringLiteral("app_account_token"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                     {QStringLiteral("created_at"), isoUtc(now)},
                     {QStringLiteral("password"), hashPassword(password, m_iterations)},
                     {QStringLiteral("trial_ends_at"), isoUtc(now.addDays(trialDays))},
                     {QStringLiteral("devices"), QJsonArray()},
                     {QStringLiteral("tokens"), QJsonArray()},
                     {QStringLiteral("vouchers_used"), QJsonArray()}};
    m_users.append(user);
    save();
    // The result is the public form from user(), not the stored record, so the password hash and
    // token list stay out of it.
    return this->user(id);
}

bool AccountStore::checkPassword(const QString& email, const QString& password) const {
    const QJsonObject record = findUserByEmail(email);
    if (record.isEmpty()) {
        // Spend the same work for an unknown address as for a known one.
        static const QJsonObject dummy = hashPassword(QStringLiteral("dummy"), 1);
        // The cached record holds a 1-iteration hash; raising its count to the store's setting
        // makes this check do the full PBKDF2 work, and its result is ignored.
        QJsonObject slow = dummy;
        slow.insert(QStringLiteral("iterations"), m_iterations);
        verifyPassword(password, slow);
        return false;
    }
    return verifyPassword(password, record.value(QStringLiteral("password")).toObject());
}

QString AccountStore::issueToken(qint64 userId, const QString& deviceId) {
    QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        throw StoreError("unknown user");
    }
    // The token is "<user id>|" followed by 30 random bytes in URL-safe Base64, which is 40
    // characters because 30 is a multiple of 3; only its digest enters the record.
    const QString token = QString::number(userId) + QLatin1Char('|') +
                          QString::fromLatin1(randomBytes(30).toBase64(QByteArray::Base64UrlEncoding));
    QJsonArray tokens = record->value(QStringLiteral("tokens")).toArray();
    tokens.append(QJsonObject{{QStringLiteral("sha256"), tokenDigest(token)},
                              {QStringLiteral("device_id"), deviceId},
                              {QStringLiteral("created_at"), isoUtc(QDateTime::currentDateTimeUtc())}});
    record->insert(QStringLiteral("tokens"), tokens);
    save();
    return token;
}

namespace {
struct TokenHit {
    qint64 userId = 0;
    QString deviceId;
};
} // namespace

// An empty token is rejected before hashing. Each stored digest is compared as Latin-1 bytes
// through constantTimeEquals, and the first user and entry that match give the result.
static std::optional<TokenHit> findToken(const QList<QJsonObject>& users, const QString& token) {
    if (token.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray digest = tokenDigest(token).toLatin1();
    for (const QJsonObject& user : users) {
        for (const QJsonValue& value : user.value(QStringLiteral("tokens")).toArray()) {
            const QJsonObject entry = value.toObject();
            if (constantTimeEquals(entry.value(QStringLiteral("sha256")).toString().toLatin1(), digest)) {
                return TokenHit{user.value(QStringLiteral("id")).toInteger(),
                                entry.value(QStringLiteral("device_id")).toString()};
            }
        }
    }
    return std::nullopt;
}

// userForToken and deviceForToken run the same search, so asking for both scans the store twice.
std::optional<qint64> AccountStore::userForToken(const QString& token) const {
    if (auto hit = findToken(m_users, token)) {
        return hit->userId;
    }
    return std::nullopt;
}

std::optional<QString> AccountStore::deviceForToken(const QString& token) const {
    if (auto hit = findToken(m_users, token)) {
        return hit->deviceId;
    }
    return std::nullopt;
}

bool AccountStore::revokeToken(const QString& token) {
    // Only the first entry with that digest is removed, and the store is saved only when something
    // was removed.
    const QString digest = tokenDigest(token);
    for (QJsonObject& user : m_users) {
        QJsonArray tokens = user.value(QStringLiteral("tokens")).toArray();
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            if (tokens.at(i).toObject().value(QStringLiteral("sha256")).toString() == digest) {
                tokens.removeAt(i);
                user.insert(QStringLiteral("tokens"), tokens);
                save();
                return true;
            }
        }
    }
    return false;
}

int AccountStore::revokeAllTokens(qint64 userId) {
    QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        return 0;
    }
    // The count is taken before the list is emptied; an unknown user gives 0 without a save.
    const int count = int(record->value(QStringLiteral("tokens")).toArray().size());
    record->insert(QStringLiteral("tokens"), QJsonArray());
    save();
    return count;
}

bool AccountStore::registerDevice(qint64 userId, const QJsonObject& device) {
    QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        return false;
    }
    const QString deviceId = device.value(QStringLiteral("device_id")).toString();
    // ISODate output for a UTC time ends in "Z"; dropping it leaves a time with seconds precision
    // and no zone, unlike created_at, which uses isoUtc.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).chopped(1); // zone-less UTC
    QJsonArray devices = record->value(QStringLiteral("devices")).toArray();
    for (qsizetype i = 0; i < devices.size(); ++i) {
        QJsonObject existing = devices.at(i).toObject();
        if (existing.value(QStringLiteral("device_id")).toString() == deviceId) {
            // A known device id merges the new fields over the stored ones, keeping id and
            // created_at unless the caller sends them, and is accepted even when the account is at
            // kDeviceLimit.
            for (auto it = device.begin(); it != device.end(); ++it) {
                existing.insert(it.key(), it.value());
            }
            existing.insert(QStringLiteral("last_active_at"), now);
            devices.replace(i, existing);
            record->insert(QStringLiteral("devices"), devices);
            save();
            return true;
        }
    }
    // Only new devices count against the limit: with 5 stored, a sixth device id is refused
    // without a save.
    if (devices.size() >= kDeviceLimit) {
        return false;
    }
    // Device ids come from a single counter shared by all users.
    const qint64 id = m_data.value(QStringLiteral("next_device_id")).toInteger(1);
    m_data.insert(QStringLiteral("next_device_id"), id + 1);
    QJsonObject entry = device;
    entry.insert(QStringLiteral("id"), id);
    entry.insert(QStringLiteral("last_active_at"), now);
    entry.insert(QStringLiteral("created_at"), isoUtc(QDateTime::currentDateTimeUtc()));
    devices.append(entry);
    record->insert(QStringLiteral("devices"), devices);
    save();
    return true;
}

QJsonArray AccountStore::devices(qint64 userId) const {
    const QJsonObject* record = userRecord(userId);
    return record != nullptr ? record->value(QStringLiteral("devices")).toArray() : QJsonArray();
}

QJsonObject AccountStore::user(qint64 userId) const {
    const QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        return {};
    }
    QJsonObject user;
    // Only these six fields are copied, and email_verified_at is always null, so the password
    // hash, tokens, devices and subscription never appear here.
    for (const char* key : {"id", "app_account_token", "name", "slug", "email", "created_at"}) {
        user.insert(QLatin1String(key), record->value(QLatin1String(key)));
    }
    user.insert(QStringLiteral("email_verified_at"), QJsonValue::Null);
    return user;
}

QJsonObject AccountStore::accountRecord(qint64 userId) const {
    const QJsonObject* record = userRecord(userId);
    // A copy of the full stored record, password hash record and token digests included.
    return record != nullptr ? *record : QJsonObject();
}

void AccountStore::extendSubscription(qint64 userId, const QString& planName, int days) {
    QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonObject sub = record->value(QStringLiteral("subscription")).toObject();
    // An end that is missing, unparsable or already past restarts the subscription now and resets
    // starts_at; otherwise the days are added to the current end. With 10 days left and days = 30,
    // the new end is 40 days from now and starts_at stays.
    QDateTime base = QDateTime::fromString(sub.value(QStringLiteral("ends_at")).toString(), Qt::ISODateWithMs);
    if (!base.isValid() || base < now) {
        base = now;
        sub.insert(QStringLiteral("starts_at"), isoUtc(now));
    }
    sub.insert(QStringLiteral("plan_name"), planName);
    sub.insert(QStringLiteral("ends_at"), isoUtc(base.addDays(days)));
    record->insert(QStringLiteral("subscription"), sub);
    save();
}

bool AccountStore::voucherUsed(qint64 userId, const QString& code) const {
    const QJsonObject* record = userRecord(userId);
    // contains compares string values, so a code matches only as an exact, case-sensitive string.
    return record != nullptr && record->value(QStringLiteral("vouchers_used")).toArray().contains(code);
}

void AccountStore::markVoucherUsed(qint64 userId, const QString& code) {
    QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        return;
    }
    QJsonArray used = record->value(QStringLiteral("vouchers_used")).toArray();
    // Duplicates are not filtered here; voucherUsed is the check for a code already redeemed.
    used.append(code);
    record->insert(QStringLiteral("vouchers_used"), used);
    save();
}

void AccountStore::setTrialEnd(qint64 userId, const QDateTime& end) {
    QJsonObject* record = userRecord(userId);
    if (record == nullptr) {
        return;
    }
    record->insert(QStringLiteral("trial_ends_at"), isoUtc(end));
    save();
}

AccountStore::VpnAccount AccountStore::vpnAccount(const QString& protocol, const QString& username,
                                                  const std::optional<QString>& password) {
    // The records are nested as vpn_accounts, then protocol, then user name; each level is copied,
    // edited and written back in that order.
    QJsonObject all = m_data.value(kVpn).toObject();
    QJsonObject accounts = all.value(protocol).toObject();
    VpnAccount result;
    QJsonObject record = accounts.value(username).toObject();
    bool changed = false;
    if (record.isEmpty()) {
        result.created = true;
        record.insert(QStringLiteral("created_at"), isoUtc(QDateTime::currentDateTimeUtc()));
        record.insert(QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        changed = true;
    }
    // verifyPassword fails on a record with no password object, so a new record, or one stored
    // without a password, gets the hash. A matching password leaves both the record and the file
    // as they are.
    if (password && !verifyPassword(*password, record.value(QStringLiteral("password")).toObject())) {
        record.insert(QStringLiteral("password"), hashPassword(*password, m_iterations));
        changed = true;
    }
    // The file is written only when a record was created or its password replaced.
    if (changed) {
        accounts.insert(username, record);
        all.insert(protocol, accounts);
        m_data.insert(kVpn, all);
        save();
    }
    result.record = record;
    return result;
}

} // namespace zelvo::demo
