#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace zelvo {

// The local proxy a running tunnel offers (its "mixed" inbound: HTTP and SOCKS, no login).
struct LocalProxy {
    QString host;
    quint16 port = 0;
};

// The "mixed" inbound of a tunnel configuration, when it has one that listens on a loopback
// address. The configuration text is only parsed, never logged.
std::optional<LocalProxy> mixedInboundOf(const QString& configuration);

struct ConnectivityResult {
    bool ok = false;
    // What happened, for the log: the HTTP status or the transport error. Holds no credentials.
    QString detail;
};

// One GET of `target` through `proxy`, bounded by `limit` (scaled by the time scale). Counts as
// working when an HTTP answer with a status from 200 to 399 arrives; redirects are not followed.
QCoro::Task<ConnectivityResult> checkConnectivity(LocalProxy proxy, QUrl target, std::chrono::milliseconds limit);

} // namespace zelvo
