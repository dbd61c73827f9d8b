#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <stdexcept>

namespace zelvo::demo {

// A failure of the demo service's own storage (unreadable or malformed data file, disk full).
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Salted PBKDF2-HMAC-SHA256. The record keeps its own iteration count, so a store written with
// one count stays readable with another.
QJsonObject hashPassword(const QString& password, int iterations);
bool verifyPassword(const QString& password, const QJsonObject& record);

// Compares two secrets in time independent of where they differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// Accounts, access tokens, devices, redeemed codes and the per-protocol VPN accounts, kept in one
// JSON file (owner-only) in the data folder and rewritten whole on every change. Passwords are
// stored only as salted PBKDF2 hashes and access tokens only as SHA-256 digests.
class AccountStore {
public:
    // Reads <dataDir>/accounts.json when it exists. Throws StoreError when it cannot be read or
    // does not parse; the file is then left untouched.
    AccountStore(QString dataDir, int passwordIterations);

    QString filePath() const { return m_path; }
    static constexpr int kDeviceLimit = 5;

    // User record (as the API shows it) by e-mail / id; empty object when unknown.
    QJsonObject findUserByEmail(const QString& email) const;

    // Creates an account; the account starts on a trial of trialDays days.
    QJsonObject createUser(const QString& name, const QString& email, const QString& password, int trialDays);
    bool checkPassword(const QString& email, const QString& password) const;

    // A new random access token for the user, tied to one device. Only its digest is kept.
    QString issueToken(qint64 userId, const QString& deviceId);
    // The user id a token belongs to.
    std::optional<qint64> userForToken(const QString& token) const;
    std::optional<QString> deviceForToken(const QString& token) const;
    bool revokeToken(const QString& token);
    int revokeAllTokens(qint64 userId);

    // Registers (or refreshes) the device; false when the account already has kDeviceLimit other
    // devices.
    bool registerDevice(qint64 userId, const QJsonObject& device);
    QJsonArray devices(qint64 userId) const;

    QJsonObject user(qint64 userId) const;          // public user object
    QJsonObject accountRecord(qint64 userId) const; // the full stored record

    // Extends (or starts) the paid subscription by days, under the plan name.
    void extendSubscription(qint64 userId, const QString& planName, int days);
    bool voucherUsed(qint64 userId, const QString& code) const;
    void markVoucherUsed(qint64 userId, const QString& code);
    // Test and demo helper: moves the trial end (for example into the past).
    void setTrialEnd(qint64 userId, const QDateTime& end);

    // Per-protocol VPN accounts. Returns the stored record for that user name, creating it when
    // absent; "created" tells which. A known user name with a different password gets the new
    // password (the client keeps one password per device).
    struct VpnAccount {
        QJsonObject record;
        bool created = false;
    };
    VpnAccount vpnAccount(const QString& protocol, const QString& username, const std::optional<QString>& password);

private:
    QJsonObject* userRecord(qint64 userId);
    const QJsonObject* userRecord(qint64 userId) const;
    void save();

    QString m_path;
    int m_iterations;
    QJsonObject m_data;
    QList<QJsonObject> m_users; // kept in m_data on save
};

// ISO 8601 UTC text with microseconds and "Z", as the backend writes its times.
QString isoUtc(const QDateTime& time);

} // namespace zelvo::demo
