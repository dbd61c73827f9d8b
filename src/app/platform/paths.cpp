/*
 * Resolves folders from Qt standard locations, with the data folder taken from an environment
 * override or from where this loaded library sits on disk.
 */
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <dlfcn.h>

namespace zelvo::paths {

namespace {
// Used only as an address inside this library, so dladdr can name the shared object that contains
// it.
void anchor() {}
} // namespace

QString documentsDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (dir.isEmpty()) {
        dir = QDir::home().filePath(QStringLiteral("Documents"));
    }
    return dir;
}

QString dataDir() {
    const QByteArray env = qgetenv("ZELVO_DATA_DIR");
    if (!env.isEmpty()) {
        return QString::fromLocal8Bit(env);
    }
    // The folder that holds this library (data/app.so).
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) != 0 && info.dli_fname != nullptr) {
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    }
    // Last resort when dladdr finds nothing: a "data" folder under the current working folder.
    return QDir::currentPath() + QStringLiteral("/data");
}

QString assetPath(const QString& key) {
    return QDir(dataDir()).filePath(key);
}

QString appConfigDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

} // namespace zelvo::paths
