#include "support/environment.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace zelvo::test {

namespace {

QStringList g_logs;
QString g_home;
void recordLine(const QString& line) {
    g_logs.append(line);
}

} // namespace

void prepareEnvironment(const char* testName) {
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zelvo-test-XXXXXX"));
    g_home = home.path();
    QDir(g_home).mkpath(QStringLiteral("Documents"));
    qputenv("HOME", g_home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (g_home + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (g_home + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (g_home + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("ZELVO_KEYRING_SERVICE", QByteArray("ZelvoVPN-test-") + testName + "-" + QByteArray::number(getpid()));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("QT_LOGGING_RULES", "zelvo.debug=true");
    zelvo::setLogObserver(recordLine);
}

void captureLogsDuringRun() {
    // Lines arrive through the log observer, which QtTest's message handler does not replace.
    zelvo::setLogObserver(recordLine);
}

QStringList capturedLogs() {
    return g_logs;
}

void clearCapturedLogs() {
    g_logs.clear();
}

QStringList linesContaining(const QStringList& sentinels) {
    QStringList hits;
    for (const QString& line : g_logs) {
        for (const QString& sentinel : sentinels) {
            if (!sentinel.isEmpty() && line.contains(sentinel)) {
                hits.append(line);
                break;
            }
        }
    }
    return hits;
}

QString homeDir() {
    return g_home;
}

QString outputDir() {
    QString dir = qEnvironmentVariable("ZELVO_TEST_OUTPUT_DIR");
    if (dir.isEmpty()) {
        dir = QDir::tempPath() + QStringLiteral("/zelvo-test-output");
    }
    QDir().mkpath(dir);
    return dir;
}

} // namespace zelvo::test
