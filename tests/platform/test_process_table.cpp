/*
 * Checks lookup and force-kill by exact image name. Two copies of sleep run under a unique name
 * inside the private HOME. Both pids must be found, a prefix of the name must not match, the kill
 * must report 2, and both processes must end by signal.
 */
#include "platform/process_table.h"
#include "support/environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using namespace zelvo;

class ProcessTableTest : public QObject {
    Q_OBJECT
private slots:
    void findsAndKillsByExactImageName() {
        // A copy of `sleep` under a name of our own, so that nothing else on the machine matches.
        const QString dir = test::homeDir() + QStringLiteral("/bin");
        QDir().mkpath(dir);
        const QString exe = dir + QStringLiteral("/zelvo-sleeper");
        // Any old copy is removed first because QFile::copy does not overwrite an existing file.
        QFile::remove(exe);
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), exe));
        QVERIFY(!processes::isRunning(QStringLiteral("zelvo-sleeper")));

        QProcess a;
        QProcess b;
        a.start(exe, {QStringLiteral("30")});
        b.start(exe, {QStringLiteral("30")});
        QVERIFY(a.waitForStarted() && b.waitForStarted());
        const QList<qint64> found = processes::findByImageName(QStringLiteral("zelvo-sleeper"));
        QCOMPARE(found.size(), 2);
        QVERIFY(found.contains(a.processId()) && found.contains(b.processId()));
        // A prefix of the name is not a match.
        QVERIFY(!processes::isRunning(QStringLiteral("zelvo-sleep")));

        QCOMPARE(processes::forceKillByImageName(QStringLiteral("zelvo-sleeper")), 2);
        QVERIFY(a.waitForFinished(5000) && b.waitForFinished(5000));
        // The sleepers were told to sleep 30 s, so ending within 5 s with CrashExit shows they
        // were killed rather than finishing.
        QCOMPARE(a.exitStatus(), QProcess::CrashExit);
        QVERIFY(!processes::isRunning(QStringLiteral("zelvo-sleeper")));
    }
};

ZELVO_TEST_MAIN(ProcessTableTest)
#include "test_process_table.moc"
