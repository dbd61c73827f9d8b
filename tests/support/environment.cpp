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
QtMessageHandler g_previous = nullptr;

// Lines written through debugLog.
void recordLine(const QString& line) {
    g_logs.append(line);
}

// Everything else printed through Qt's message functions (Qt's own warnings included); the
// "zelvo" category is already recorded by recordLine.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category == nullptr || qstrcmp(context.category, "zelvo") != 0) {
        g_logs.append(message);
    }
    if (g_previous != nullptr) {
        g_previous(type, context, message);
    }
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
    // debugLog lines arrive through the log observer; QtTest replaces the message handler when a
    // run starts, so ours goes back in front of it here to catch Qt's own messages as well.
    zelvo::setLogObserver(recordLine);
    g_previous = qInstallMessageHandler(recordMessage);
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
