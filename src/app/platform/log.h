#pragma once

#include <QString>

namespace zelvo {

// The one function for diagnostic lines. Never pass tokens, passwords, credentials,
// OpenVPN profiles or tunnel configurations to it.
void debugLog(const QString& line);

// Tests observe every debug line through this hook (null in the product).
using LogObserver = void (*)(const QString& line);
void setLogObserver(LogObserver observer);

} // namespace zelvo
