#include "platform/log.h"

#include <QDebug>
#include <QLoggingCategory>

namespace zelvo {

Q_LOGGING_CATEGORY(lcZelvo, "zelvo")

void debugLog(const QString& line) {
    qCDebug(lcZelvo).noquote() << line;
}

} // namespace zelvo
