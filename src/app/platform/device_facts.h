#pragma once

#include <QString>

namespace zelvo::device {

// The machine identifier the service registers this device under: an application-specific
// derivation of /etc/machine-id (HMAC-SHA256 keyed with this application's id, written as a UUID),
// so the raw machine id never leaves the machine and other applications cannot correlate it.
// Empty when the machine has no usable machine id.
QString machineId();

// The same derivation from a given machine-id file (tests, other roots).
QString machineIdFromFile(const QString& path);

// The computer's DNS name (host name plus the local domain when one is known); empty when the
// system reports none.
QString hostName();

} // namespace zelvo::device
