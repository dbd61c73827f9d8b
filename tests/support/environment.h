#pragma once

#include <QStringList>
#include <QApplication>
#include <QTest>

namespace zelvo::test {

// Gives the test process a fresh HOME (so Documents, the configuration folder and the preferences
// file are private to this run), its own keyring service name, and records every log line.
// Call before the QCoreApplication exists.
void prepareEnvironment(const char* testName);

// Every debug line written by this process so far (everything that went through debugLog).
QStringList capturedLogs();
void clearCapturedLogs();

// The lines that contain any of the sentinels (empty when none does).
QStringList linesContaining(const QStringList& sentinels);

// The private HOME of this run.
QString homeDir();

// Folder for artefacts people may want to look at (screenshots); under the build folder.
QString outputDir();

// QtTest installs its own message handler when the run starts and does not pass messages on;
// this puts the recording handler back in front of it (called by ZELVO_TEST_MAIN).
void captureLogsDuringRun();

} // namespace zelvo::test

// QTEST_MAIN with the private environment above.
#define ZELVO_TEST_MAIN(TestClass)                                                                                     \
    int main(int argc, char** argv) {                                                                                  \
        zelvo::test::prepareEnvironment(#TestClass);                                                                   \
        QApplication app(argc, argv);                                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestClass tc;                                                                                                  \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        QTest::qInit(&tc, argc, argv);                                                                                 \
        zelvo::test::captureLogsDuringRun();                                                                           \
        const int result = QTest::qRun();                                                                              \
        QTest::qCleanup();                                                                                             \
        return result;                                                                                                 \
    }
