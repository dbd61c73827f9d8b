#pragma once

#include <QString>

namespace zelvo::paths {

// The user's Documents folder (the working folders of the tunnel engines live under it).
QString documentsDir();

// The bundle's data folder, which holds app.so and the packaged files ("assets/...",
// "singbox/sing-box", "openvpn/..."). ZELVO_DATA_DIR overrides it.
QString dataDir();

// Absolute path of a packaged file, by its relative asset key such as "assets/isrgrootx1.pem".
QString assetPath(const QString& key);

// Per-user configuration folder of the application (preferences, configuration file).
QString appConfigDir();

} // namespace zelvo::paths
