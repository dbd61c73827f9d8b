#pragma once

#include <QString>

namespace zelvo {

// The one function for diagnostic lines. Never pass tokens, passwords, credentials,
// OpenVPN profiles or tunnel configurations to it.
void debugLog(const QString& line);

} // namespace zelvo
