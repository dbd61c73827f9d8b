/*
 * Sends each diagnostic line to the observer hook when one is set, then to the "zelvo" category at
 * debug level.
 */
#include "platform/log.h"

#include <QDebug>
#include <QLoggingCategory>

namespace zelvo {

Q_LOGGING_CATEGORY(lcZelvo, "zelvo")

namespace {
LogObserver g_observer = nullptr;
}

void setLogObserver(LogObserver observer) {
    g_observer = observer;
}

void debugLog(const QString& line) {
    if (g_observer != nullptr) {
        g_observer(line);
    }
    qCDebug(lcZelvo).noquote() << line;
}

} // namespace zelvo
