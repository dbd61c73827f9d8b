/*
 * Exercises Preferences against its JSON file with an in-memory secret store. The cases cover
 * typed values across a restart, secret keys kept out of the file and the logs, moving plain
 * secrets found in the file, setting an unparsable file aside, and writes that survive being
 * killed. A restart is modelled by resetInstance with a new MemorySecretStore, and the tests rely
 * on the next instance() loading the file again. The same binary also serves as the writer child
 * for the kill test: main looks for ZELVO_PREFS_WRITER before doing anything else.
 */
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace zelvo;

namespace {

// Blocks until the coroutine finishes, so each write has completed before the next line reads the
// file.
template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// A missing file and invalid JSON both come back as an empty object, which is what the clear check
// compares against.
QJsonObject readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// QVERIFY in a void helper only returns from the helper, so a failed open is recorded but the
// calling test goes on.
void writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

} // namespace

class PreferencesTest : public QObject {
    Q_OBJECT
private slots:
    // The path comes from the first instance. The second reset is needed because that instance may
    // already have loaded the file that is deleted here.
    void init() {
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        QFile::remove(Preferences::instance().filePath());
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    }

    void typedValuesSurviveARestart() {
        Preferences& prefs = Preferences::instance();
        run(prefs.setString(QStringLiteral("selectedProtocol"), QStringLiteral("Protocol.tuic")));
        run(prefs.setBool(QStringLiteral("isAutoMode"), true));
        run(prefs.setInt(QStringLiteral("selectedServerId"), 42));
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        Preferences& again = Preferences::instance();
        QCOMPARE(run(again.getString(QStringLiteral("selectedProtocol"))),
                 std::optional<QString>(QStringLiteral("Protocol.tuic")));
        QCOMPARE(run(again.getBool(QStringLiteral("isAutoMode"))), std::optional<bool>(true));
        QCOMPARE(run(again.getInt(QStringLiteral("selectedServerId"))), std::optional<qint64>(42));
        // A value read with the wrong type is absent, not converted.
        QCOMPARE(run(again.getInt(QStringLiteral("selectedProtocol"))), std::nullopt);
        // containsKey must report the removed key as gone, and clear must leave a file that reads
        // as an empty object.
        run(again.remove(QStringLiteral("isAutoMode")));
        QVERIFY(!run(again.containsKey(QStringLiteral("isAutoMode"))));
        run(again.clear());
        QVERIFY(readFile(again.filePath()).isEmpty());
    }

    void secretsNeverReachTheFile() {
        // The quote, backslash and non-Latin text test escaping. The plain SENTINEL prefix
        // survives any JSON escaping, so the searches below would still find a leak.
        const QString sentinel = QStringLiteral("SENTINEL-token-\"\\-秘密");
        Preferences& prefs = Preferences::instance();
        run(prefs.setString(QStringLiteral("token"), sentinel));
        run(prefs.setString(QStringLiteral("user"), QStringLiteral("someone")));
        QCOMPARE(run(prefs.getString(QStringLiteral("token"))), std::optional<QString>(sentinel));
        QFile file(prefs.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains("SENTINEL"));
        // The ordinary key proves that the file was written at all, so the absence check above
        // means something.
        QVERIFY(text.contains("someone"));
        QVERIFY(test::linesContaining({QStringLiteral("SENTINEL")}).isEmpty());
    }

    void plainSecretInTheFileMovesToTheSecretStore() {
        const QString path = Preferences::instance().filePath();
        // Secrets stored as plain JSON must move to the secret store when the file is loaded and
        // disappear from the file, while other keys such as name stay.
        writeFile(path, R"({"password":"SENTINEL-pw","hysteria_password":"SENTINEL-hy","name":"alice"})");
        // The reset makes a new instance load the hand-written file.
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        Preferences& prefs = Preferences::instance();
        QCOMPARE(run(prefs.getString(QStringLiteral("password"))),
                 std::optional<QString>(QStringLiteral("SENTINEL-pw")));
        QCOMPARE(run(prefs.getString(QStringLiteral("hysteria_password"))),
                 std::optional<QString>(QStringLiteral("SENTINEL-hy")));
        const QJsonObject onDisk = readFile(path);
        QVERIFY(!onDisk.contains(QStringLiteral("password")));
        QVERIFY(!onDisk.contains(QStringLiteral("hysteria_password")));
        QCOMPARE(onDisk.value(QStringLiteral("name")).toString(), QStringLiteral("alice"));
        QVERIFY(test::linesContaining({QStringLiteral("SENTINEL")}).isEmpty());
    }

    void unreadableFileIsKeptAsideAndTheStoreStartsEmpty() {
        const QString path = Preferences::instance().filePath();
        writeFile(path, "{\"user\": \"bob\", broken");
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        Preferences& prefs = Preferences::instance();
        QCOMPARE(run(prefs.getString(QStringLiteral("user"))), std::nullopt);
        const QDir dir = QFileInfo(path).dir();
        // The unreadable file is renamed aside under a preferences.json.corrupt- prefix rather
        // than deleted, and the byte comparison below shows it was kept untouched.
        const QStringList aside = dir.entryList({QStringLiteral("preferences.json.corrupt-*")});
        QVERIFY(!aside.isEmpty());
        QFile kept(dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{\"user\": \"bob\", broken"));
        // The first write after that creates a fresh, readable file at the original path.
        run(prefs.setBool(QStringLiteral("hasOnboarded"), true));
        QCOMPARE(readFile(path).value(QStringLiteral("hasOnboarded")).toBool(), true);
        // The aside copies are removed so that a later case does not find stale ones through the
        // same pattern.
        for (const QString& name : aside) {
            QFile::remove(dir.filePath(name));
        }
    }

    void killedWriterNeverLeavesAnUnreadableFile() {
        // A child process rewrites the file in a loop; it is killed at random moments and the file
        // must parse every time.
        const QString path = Preferences::instance().filePath();
        const QString writer = QCoreApplication::applicationFilePath();
        // Seeds a valid file, so the check after the first kill has something to read even if the
        // child never finished a write.
        run(Preferences::instance().setString(QStringLiteral("servers"), QStringLiteral("before")));
        for (int round = 0; round < 8; ++round) {
            QProcess child;
            child.setProgram(writer);
            child.setArguments({QStringLiteral("-writer-loop")});
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("ZELVO_PREFS_WRITER"), path);
            child.setProcessEnvironment(env);
            child.start();
            QVERIFY(child.waitForStarted());
            // The wait grows by 23 ms each round (150, 173, … 311 ms), so the kills land at
            // different points of the writer's cycle.
            QTest::qWait(150 + round * 23);
            // On Unix kill sends SIGKILL, so the writer gets no chance to finish or tidy up a
            // write in progress.
            child.kill();
            child.waitForFinished();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QJsonParseError error{};
            QJsonDocument::fromJson(file.readAll(), &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
        }
    }
};

// The writer side of killedWriterNeverLeavesAnUnreadableFile: runs when the variable is set.
static int writerLoop(const QString& path) {
    // Writes the given path through its own instance, not the singleton. Each value is 20000
    // characters plus the counter, so every write is large and differs from the last. The loop
    // never ends; the parent kills the process.
    Preferences prefs(path, std::make_unique<MemorySecretStore>());
    for (qint64 i = 0;; ++i) {
        QCoro::waitFor(
            prefs.setString(QStringLiteral("servers"), QString(20000, QLatin1Char('x')) + QString::number(i)));
    }
    return 0;
}

int main(int argc, char** argv) {
    // The child takes this branch and skips prepareEnvironment, so it writes exactly the path the
    // parent passed.
    const QString writerPath = qEnvironmentVariable("ZELVO_PREFS_WRITER");
    if (!writerPath.isEmpty()) {
        QCoreApplication app(argc, argv);
        return writerLoop(writerPath);
    }
    zelvo::test::prepareEnvironment("PreferencesTest");
    QApplication app(argc, argv);
    PreferencesTest tc;
    // Only argv[0] reaches QTest, so extra command-line arguments are not parsed as test options.
    return QTest::qExec(&tc, 1, argv);
}

#include "test_preferences.moc"
