/*
 * Provides a process-wide facade over the sing-box service that serialises connect and disconnect.
 * Two flags record an operation in flight. Overlapping calls either wait kOverlapGrace once or are
 * dropped, and connect hands the service a re-indented configuration.
 */
#include "backend/vpn/singbox/network_singbox.h"

#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pause.h"

#include <nlohmann/json.hpp>

namespace zelvo {

NetworkSingbox::NetworkSingbox() : m_service(SingBoxWindowsService::instance()) {}

NetworkSingbox& NetworkSingbox::instance() {
    // Allocated once and never deleted, so the facade is never destroyed during static
    // destruction.
    static NetworkSingbox* facade = new NetworkSingbox();
    return *facade;
}

SingBoxWindowsService& NetworkSingbox::service() {
    return m_service;
}

QCoro::Task<void> NetworkSingbox::init() {
    // A failed init leaves the flag false, so the next call retries.
    if (isInitialized) {
        co_return;
    }
    try {
        m_service.init();
        isInitialized = true;
    } catch (const std::exception& error) {
        debugLog(QStringLiteral("Unexpected error: ") + errorText(error));
    }
}

QCoro::Task<void> NetworkSingbox::connect(QString configuration) {
    if (isConnecting) {
        debugLog(QStringLiteral("Connection already in progress, ignoring..."));
        co_return;
    }
    // A connect that arrives during a disconnect waits one grace period, then gives up without
    // error if the disconnect is still running.
    if (isDisconnecting) {
        co_await pause(kOverlapGrace);
        if (isDisconnecting) {
            debugLog(QStringLiteral("Still disconnecting, aborting connection attempt"));
            co_return;
        }
    }
    isConnecting = true;
    try {
        const bool started = co_await m_service.startWithJson(_formatJson(configuration));
        if (!started) {
            throw AppError(QStringLiteral("Failed to start Windows SingBox"));
        }
    } catch (const std::exception& error) {
        debugLog(QStringLiteral("Error connecting: ") + errorText(error));
        // The flag is cleared before rethrowing so a later attempt is not ignored.
        isConnecting = false;
        throw;
    }
    isConnecting = false;
}

QCoro::Task<void> NetworkSingbox::disconnect() {
    if (isDisconnecting) {
        co_return;
    }
    // Unlike connect, disconnect waits one grace period and then proceeds even if the connect is
    // still in flight.
    if (isConnecting) {
        co_await pause(kOverlapGrace);
    }
    isDisconnecting = true;
    try {
        co_await m_service.stop();
        debugLog(QStringLiteral("Windows VPN stopped successfully"));
    } catch (const std::exception& error) {
        debugLog(QStringLiteral("Error disconnecting: ") + errorText(error));
        isDisconnecting = false;
        throw;
    }
    isDisconnecting = false;
}

QCoro::Task<QString> NetworkSingbox::getVPNStatus() {
    const bool running = co_await m_service.checkIsActuallyRunning();
    co_return running ? QStringLiteral("started") : QStringLiteral("stopped");
}

void NetworkSingbox::setStatusCallback(SingboxStatusCallback callback) {
    m_service.statusCallback = std::move(callback);
}

QString NetworkSingbox::_formatJson(const QString& text) {
    // Invalid JSON is passed through unchanged. Valid JSON is re-dumped with two-space indentation
    // in its original key order, with invalid UTF-8 replaced instead of throwing.
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (document.is_discarded()) {
        return text;
    }
    return QString::fromStdString(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

} // namespace zelvo
