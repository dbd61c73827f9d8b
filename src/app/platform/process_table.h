#pragma once

#include <QList>
#include <QString>

namespace zelvo::processes {

// Process ids whose image name (/proc/<pid>/comm) is exactly `imageName`. Reads /proc
// directly; no child process per probe.
QList<qint64> findByImageName(const QString& imageName);

inline bool isRunning(const QString& imageName) {
    return !findByImageName(imageName).isEmpty();
}

// SIGKILL to every process with that image name; answers how many were signalled.
int forceKillByImageName(const QString& imageName);

} // namespace zelvo::processes
