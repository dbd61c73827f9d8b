#pragma once

#include "account_store.h"
#include "demo_http.h"
#include "sample_catalog.h"

#include <QString>
#include <memory>

namespace zelvo::demo {

struct Options {
    QString dataDir;           // the account store lives here
    QString serversApiKey;     // expected "x-api-key" of the catalogue call
    QString provisioningToken; // expected "X-API-Token" of the four provisioning calls
    QString openVpnProfile;    // profile text handed out; empty: a sample profile
    QString l10nDir;           // folder with en.json, cn.json; missing files: small built-in tables
    QString catalogFile;       // a catalogue answer to serve as is; empty: the generated sample
    CatalogShape catalogShape;
    int passwordIterations = 210000; // PBKDF2-HMAC-SHA256 work factor for new hashes
    int trialDays = 7;
};

// Every route of the demo service: the backend API, the IP lookup ("/ip") and the translation
// endpoint ("/translate_a/single"). Synchronous: one request in, one reply out.
//
//   POST /login /signup                form bodies; "status", "message" or "errors"
//   GET  /user /subscription/active /devices      "Authorization: Bearer <token>"
//   POST /vouchers/redeem /logout                 "Authorization: Bearer <token>"
//   GET  /plans
//   GET  /servers?platform=windows                "x-api-key"
//   GET  /languages  /languages/<code>
//   POST /get-hysteria-config /get-tuic-config /get-vless-config /get-openvpn-config  "X-API-Token"
//   GET  /ip                                      {"status": "success", "query": <address>, ...}
//   GET  /translate_a/single?client=gtx&sl=en&tl=zh-cn&dt=t&q=<text>
//        [[["<translation>","<text>",null,null,10]],null,"en"]
//   GET  /                                         what the service serves
class Routes {
public:
    // Throws StoreError when the account store cannot be opened, std::runtime_error when the
    // catalogue or profile file cannot be read.
    explicit Routes(Options options);
    ~Routes();

    Reply handle(const Request& request);

    const Options& options() const { return m_options; }
    AccountStore& accounts() { return *m_accounts; }
    const QByteArray& catalogJson() const { return m_catalog; }
    void setCatalogJson(QByteArray json) { m_catalog = std::move(json); }

    // The demo voucher codes (case-sensitive) and what they grant.
    struct Voucher {
        const char* code;
        const char* planName;
        int days;
        bool expired;
    };
    static const QList<Voucher>& vouchers();

    // The Chinese phrase table of the translation endpoint.
    static QString translateToChinese(const QString& english);

private:
    Reply login(const Request& request);
    Reply signup(const Request& request);
    Reply user(const Request& request);
    Reply subscription(const Request& request);
    Reply devices(const Request& request);
    Reply plans(const Request& request);
    Reply servers(const Request& request);
    Reply redeem(const Request& request);
    Reply logout(const Request& request);
    Reply languages(const Request& request);
    Reply languageTable(const Request& request, const QString& code);
    Reply provision(const Request& request, const QString& protocol);
    Reply ipLookup(const Request& request);
    Reply translate(const Request& request);
    Reply index(const Request& request);

    std::optional<qint64> authenticate(const Request& request, Reply& failure) const;
    QJsonObject loadTable(const QString& code) const;
    QString profileFor(const QString& ip) const;

    Options m_options;
    std::unique_ptr<AccountStore> m_accounts;
    QByteArray m_catalog;
};

// The bearer token of an "Authorization" header ("" when there is none).
QString bearerToken(const Request& request);

} // namespace zelvo::demo
