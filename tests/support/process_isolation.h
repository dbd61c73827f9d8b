#pragma once

#include "support/environment.h"

namespace zelvo::test {

// Re-runs this test program inside a private PID namespace with its own /proc, when the
// machine allows it (root, or unprivileged user namespaces), so that process-table probes
// and force kills by image name see only the processes of this test. Every process left in
// the namespace dies with the test. Does nothing when isolation is not available (the test
// then runs against the machine's process table), when already isolated, or when
// ZELVO_TEST_NO_PIDNS is set. Call first thing in main.
void runInPrivateProcessTable(int argc, char** argv);

// True when this process runs in the private PID namespace.
bool inPrivateProcessTable();

} // namespace zelvo::test

// ZELVO_TEST_MAIN for tests that start or kill processes by image name.
#define ZELVO_TEST_MAIN_ISOLATED(TestClass)                                                                            \
    int main(int argc, char** argv) {                                                                                  \
        zelvo::test::runInPrivateProcessTable(argc, argv);                                                             \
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
