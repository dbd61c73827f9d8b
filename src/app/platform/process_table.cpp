/*
 * Scans /proc for processes by their comm name, skipping zombies, and sends SIGKILL to each match.
 */
#include "platform/process_table.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <sys/types.h>

namespace zelvo::processes {

QList<qint64> findByImageName(const QString& imageName) {
    QList<qint64> pids;
    // The kernel keeps at most 15 characters of the image name.
    const QByteArray wanted = imageName.toLocal8Bit().left(15);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        // Only numeric entries under /proc are processes; names such as "sys" fail the conversion.
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) {
            continue;
        }
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!comm.open(QIODevice::ReadOnly)) {
            continue;
        }
        // comm ends with a newline, which trimmed removes before the comparison.
        if (comm.readAll().trimmed() != wanted) {
            continue;
        }
        // A zombie has ended already; it only waits for its parent to collect it.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // If stat cannot be read the process is kept as running.
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            // The state letter follows the last ")" and one space; searching from the end copes
            // with names that contain ")", as in "42 (a)b) Z".
            const int close = text.lastIndexOf(')');
            if (close > 0 && close + 2 < text.size() && text.at(close + 2) == 'Z') {
                continue;
            }
        }
        pids.append(pid);
    }
    return pids;
}

int forceKillByImageName(const QString& imageName) {
    int count = 0;
    for (qint64 pid : findByImageName(imageName)) {
        // Counts only signals the kernel accepted; a process that already exited or belongs to
        // another user is not counted.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            ++count;
        }
    }
    return count;
}

} // namespace zelvo::processes
