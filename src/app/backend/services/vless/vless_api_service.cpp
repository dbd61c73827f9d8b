/*
 * Fetches a VLESS account from one server with bounded retries. fetchUserConfig loops over up to
 * kAttempts POSTs and sorts each outcome into success, no account, retry or failure. readAnswer
 * turns a 200 body into a record through the shared strict JSON readers. getOrCreateUser turns the
 * "no account" outcome into an AppError, so its callers get either a record or an exception.
 */
#include "backend/services/vless/vless_api_service.h"

#include "backend/api/backend_calls.h"
#include "backend/services/provisioning_support.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pause.h"

namespace zelvo {

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{500}; // wait (attempt + 1) × 500 ms before retrying

VlessUserConfig readAnswer(const QByteArray& body) {
    const provisioning::Json root = provisioning::parseJson(body);
    provisioning::requireObject(root, "the VLESS answer");
    const auto data = root.find("data");
    // A missing "data", or one that is not an object, fails here instead of producing a record of
    // defaults.
    if (data == root.end() || !data->is_object()) {
        throw AppError(QStringLiteral("TypeError: the VLESS answer's \"data\" must be a JSON object"));
    }
    return VlessUserConfig::fromJson(*data);
}

} // namespace

QCoro::Task<VlessUserConfig> VlessApiService::getOrCreateUser(QString username) {
    std::optional<VlessUserConfig> record = co_await fetchUserConfig(username);
    if (!record) {
        throw AppError(QStringLiteral("No VLESS account for %1 on %2: the server has none to give").arg(username, ip));
    }
    co_return *record;
}

QCoro::Task<std::optional<VlessUserConfig>> VlessApiService::fetchUserConfig(QString username) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const bool lastAttempt = attempt == kAttempts - 1;
        debugLog(QStringLiteral("🔄 VLESS: fetching the account of %1 on %2 (attempt %3 of %4)")
                     .arg(username, ip, QString::number(attempt + 1), QString::number(kAttempts)));

        std::optional<api::HttpResponse> response;
        std::optional<AppError> transportError;
        // Only AppError counts as a transport failure and is retried; any other exception type
        // leaves the loop at once.
        try {
            // One attempt, limited to 20 s.
            response = co_await api::postVlessConfig(username, ip);
        } catch (const AppError& e) {
            transportError = e;
        }

        if (transportError) {
            debugLog(QStringLiteral("⚠️ VLESS: attempt %1 failed: %2")
                         .arg(QString::number(attempt + 1), transportError->message()));
            if (lastAttempt) {
                throw *transportError;
            }
        } else if (response->statusCode == 200) {
            // Parse errors are not caught here, so a 200 with a bad body ends the loop with that
            // error instead of being retried.
            VlessUserConfig record = readAnswer(response->body);
            debugLog(QStringLiteral("✅ VLESS: account of %1 on %2 received (HTTP 200)").arg(username, ip));
            co_return record;
        } else if (response->statusCode == 404) {
            debugLog(QStringLiteral("⚠️ VLESS: no account for %1 on %2 (HTTP 404)").arg(username, ip));
            co_return std::nullopt;
        } else if (response->statusCode == 405) {
            debugLog(QStringLiteral("⚠️ VLESS: attempt %1 answered HTTP 405").arg(attempt + 1));
            if (lastAttempt) {
                debugLog(
                    QStringLiteral("❌ VLESS: HTTP 405 on every attempt; no account for %1 on %2").arg(username, ip));
                co_return std::nullopt;
            }
        } else {
            // Any status other than 200, 404 and 405 ends the fetch without a retry.
            throw AppError(QStringLiteral("Failed to fetch user config: ") + QString::number(response->statusCode) +
                           QStringLiteral(" - ") + QString::fromUtf8(response->body));
        }
        // Reached only after a retried 405 or transport failure. After the first attempt the wait
        // is 500 ms, and after the second it is 1000 ms. The last attempt returns or throws before
        // reaching this line.
        co_await pause(kRetryStep * (attempt + 1));
    }
    co_return std::nullopt;
}

} // namespace zelvo
