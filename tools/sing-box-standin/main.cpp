// The sing-box stand-in: a small program with the image name "sing-box" that answers the parts of
// the sing-box command line the client uses, so that the supervisor and the connect sequences
// run against a real child process in development and tests.
//
//   sing-box version                 prints a version line
//   sing-box check -c FILE           checks FILE and exits 0, or 1 with a FATAL line
//   sing-box run -c FILE [-D DIR]    checks FILE, serves its "mixed" inbounds, runs until
//                                    SIGTERM or SIGINT and then exits 0
//
// The check refuses what sing-box 1.12 refuses when it loads a configuration (see
// config_check.cpp), including deprecated features whose ENABLE_DEPRECATED_* variable is not
// set, and reports the refusal as one "FATAL[0000] ..." line on standard error with exit code 1.
// Log lines go to standard error in sing-box's format and follow "log.level"; one plain
// start-up line goes to standard output. Values from the configuration (passwords, UUIDs,
// keys, server names) are never printed.
//
// The "mixed" inbound is served as a real proxy without authentication (HTTP CONNECT,
// absolute-URI HTTP requests and SOCKS5 CONNECT) that connects straight to the target. It
// listens on 127.0.0.1 only, whatever "listen" says. There is no TUN device.
//
// Test steering (environment variables):
//   ZELVO_STANDIN_EXIT_AFTER_MS=N     after N ms of running, exit on its own
//   ZELVO_STANDIN_EXIT_CODE=C         exit code for the above (default 1)
//   ZELVO_STANDIN_IGNORE_SIGTERM=1    ignore SIGTERM (only SIGKILL or SIGINT ends it)
//   ZELVO_STANDIN_NO_PROXY=1          do not open the mixed inbounds
//   ZELVO_STANDIN_MIXED_PORT=P        serve the mixed inbound on port P instead of its
//                                     listen_port (0 picks a free port; the stdout line names it)
//   ZELVO_STANDIN_STDOUT_LINES=N      write N numbered lines to standard output at start
//   ZELVO_STANDIN_STDERR_LINES=N      write N numbered lines to standard error at start

#include "config_check.h"
#include "mixed_proxy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
QElapsedTimer g_clock;
standin::CheckResult g_log; // only the log settings are used

int levelRank(const QString& level) {
    static const QStringList order{"trace", "debug", "info", "warn", "error", "fatal", "panic"};
    const int rank = int(order.indexOf(level));
    return rank < 0 ? 2 : rank;
}

QByteArray formatLine(const char* level, const QString& message) {
    QByteArray line;
    if (g_log.logTimestamp) {
        const QDateTime now = QDateTime::currentDateTime();
        const int offset = now.offsetFromUtc() / 60;
        const QString zone = QStringLiteral("%1%2%3")
                                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                 .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                                 .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
        line = (zone + now.toString(QStringLiteral(" yyyy-MM-dd HH:mm:ss "))).toUtf8() + QByteArray(level).toUpper() +
               ' ' + message.toUtf8();
    } else {
        line = QByteArray(level).toUpper() + '[' +
               QByteArray::number(g_clock.isValid() ? g_clock.elapsed() / 1000 : 0).rightJustified(4, '0') + "] " +
               message.toUtf8();
    }
    return line + '\n';
}

void writeErr(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void writeOut(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void logLine(const char* level, const QString& message) {
    if (g_log.logDisabled || levelRank(QString::fromLatin1(level).toLower()) < levelRank(g_log.logLevel)) {
        return;
    }
    writeErr(formatLine(level, message));
}

int fatal(const QString& message) {
    writeErr(formatLine("fatal", message));
    return 1;
}

void onSignal(int signal) {
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

int envInt(const char* name, int fallback, bool* present = nullptr) {
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok);
    if (present != nullptr) {
        *present = ok;
    }
    return ok ? value : fallback;
}

struct Arguments {
    QString command;
    QString configPath = QStringLiteral("config.json");
    QString directory;
    QString error;
};

Arguments parseArguments(const QStringList& args) {
    Arguments parsed;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QStringLiteral("-c") || arg == QStringLiteral("--config")) {
            if (++i >= args.size()) {
                parsed.error = QStringLiteral("flag needs an argument: ") + arg;
                return parsed;
            }
            parsed.configPath = args.at(i);
        } else if (arg.startsWith(QStringLiteral("--config="))) {
            parsed.configPath = arg.mid(9);
        } else if (arg == QStringLiteral("-D") || arg == QStringLiteral("--directory")) {
            if (++i >= args.size()) {
                parsed.error = QStringLiteral("flag needs an argument: ") + arg;
                return parsed;
            }
            parsed.directory = args.at(i);
        } else if (arg == QStringLiteral("--disable-color")) {
            continue;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            parsed.error = QStringLiteral("unknown flag: ") + arg;
            return parsed;
        } else if (parsed.command.isEmpty()) {
            parsed.command = arg;
        } else {
            parsed.error = QStringLiteral("unexpected argument for \"%1\"").arg(parsed.command);
            return parsed;
        }
    }
    return parsed;
}

} // namespace

int main(int argc, char** argv) {
    g_clock.start();
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const Arguments args = parseArguments(app.arguments());
    if (!args.error.isEmpty()) {
        writeErr(QByteArrayLiteral("Error: ") + args.error.toUtf8() + '\n');
        return 1;
    }
    if (args.command == QStringLiteral("version")) {
        writeOut(QByteArrayLiteral("sing-box version ") + standin::kModelledVersion +
                 "\n\nEnvironment: ZelvoVPN stand-in (Qt " + qVersion() + ")\nTags: with_quic,with_utls,with_gvisor\n");
        return 0;
    }
    if (args.command.isEmpty()) {
        writeOut("Usage:\n  sing-box [command]\n\nAvailable Commands:\n  check       Check configuration\n"
                 "  run         Run service\n  version     Print current version of sing-box\n");
        return 0;
    }
    if (args.command != QStringLiteral("run") && args.command != QStringLiteral("check")) {
        writeErr(QByteArrayLiteral("Error: unknown command \"") + args.command.toUtf8() + "\" for \"sing-box\"\n");
        return 1;
    }
    if (!args.directory.isEmpty() && !QDir::setCurrent(args.directory)) {
        return fatal(QStringLiteral("chdir %1: no such file or directory").arg(args.directory));
    }

    QFile file(args.configPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return fatal(QStringLiteral("read config at %1: %2").arg(args.configPath, file.errorString()));
    }
    const QByteArray text = file.readAll();
    file.close();

    const standin::EnvLookup env = [](const QString& name) {
        return qEnvironmentVariable(name.toLatin1().constData());
    };
    const standin::CheckResult result = standin::checkConfiguration(text, args.configPath, env);
    if (!result.fatal.isEmpty()) {
        return fatal(result.fatal);
    }
    g_log.logLevel = result.logLevel;
    g_log.logTimestamp = result.logTimestamp;
    g_log.logDisabled = result.logDisabled;
    for (const QString& warning : result.warnings) {
        logLine("warn", warning);
    }
    if (args.command == QStringLiteral("check")) {
        return 0;
    }

    // SIGTERM and SIGINT end the run cleanly; they are handed to the event loop through a pipe.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        return fatal(
            QStringLiteral("start service: signal pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    QSocketNotifier signalNotifier(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&app]() {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[1], &byte, 1);
        logLine("info", QStringLiteral("sing-box closed (%1s)").arg(double(g_clock.elapsed()) / 1000, 0, 'f', 2));
        app.exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    if (qEnvironmentVariable("ZELVO_STANDIN_IGNORE_SIGTERM") == QStringLiteral("1")) {
        std::signal(SIGTERM, SIG_IGN);
    } else {
        sigaction(SIGTERM, &action, nullptr);
    }
    std::signal(SIGHUP, SIG_IGN);

    std::vector<std::unique_ptr<standin::MixedProxy>> proxies;
    QStringList served;
    const bool noProxy = qEnvironmentVariable("ZELVO_STANDIN_NO_PROXY") == QStringLiteral("1");
    bool portOverridden = false;
    const int portOverride = envInt("ZELVO_STANDIN_MIXED_PORT", 0, &portOverridden);
    for (const standin::MixedInbound& inbound : result.mixedInbounds) {
        const QString name =
            QStringLiteral("inbound/mixed[%1]").arg(inbound.tag.isEmpty() ? QStringLiteral("mixed") : inbound.tag);
        if (noProxy) {
            logLine("info", name + QStringLiteral(": not opened (ZELVO_STANDIN_NO_PROXY)"));
            continue;
        }
        const QHostAddress listen(inbound.listen);
        if (!inbound.listen.isEmpty() && !listen.isLoopback()) {
            logLine("warn", name + QStringLiteral(": the stand-in listens on 127.0.0.1 only"));
        }
        const int port = portOverridden ? portOverride : inbound.port;
        if (port < 0 || port > 65535) {
            return fatal(QStringLiteral("start service: start %1: invalid port").arg(name));
        }
        auto proxy = std::make_unique<standin::MixedProxy>();
        if (!proxy->listen(quint16(port))) {
            return fatal(QStringLiteral("start service: start %1: listen tcp 127.0.0.1:%2: %3")
                             .arg(name)
                             .arg(port)
                             .arg(proxy->errorString()));
        }
        logLine("info", QStringLiteral("%1: tcp server started at 127.0.0.1:%2").arg(name).arg(proxy->port()));
        served.append(QStringLiteral("127.0.0.1:%1").arg(proxy->port()));
        proxies.push_back(std::move(proxy));
    }
    logLine("info", QStringLiteral("sing-box started (%1s)").arg(double(g_clock.elapsed()) / 1000, 0, 'f', 2));
    writeOut(QStringLiteral("sing-box stand-in %1 running in %2; mixed inbound: %3\n")
                 .arg(QLatin1String(standin::kModelledVersion), QDir::currentPath(),
                      served.isEmpty() ? QStringLiteral("none") : served.join(QStringLiteral(", ")))
                 .toUtf8());
    for (int i = 1, n = envInt("ZELVO_STANDIN_STDOUT_LINES", 0); i <= n; ++i) {
        writeOut(QByteArrayLiteral("stand-in stdout line ") + QByteArray::number(i) + '\n');
    }
    for (int i = 1, n = envInt("ZELVO_STANDIN_STDERR_LINES", 0); i <= n; ++i) {
        writeErr(QByteArrayLiteral("stand-in stderr line ") + QByteArray::number(i) + '\n');
    }

    bool exitAfterSet = false;
    const int exitAfter = envInt("ZELVO_STANDIN_EXIT_AFTER_MS", 0, &exitAfterSet);
    if (exitAfterSet) {
        const int code = envInt("ZELVO_STANDIN_EXIT_CODE", 1);
        QTimer::singleShot(std::max(0, exitAfter), &app, [&app, exitAfter, code]() {
            writeErr(formatLine(
                "fatal",
                QStringLiteral("stand-in: exiting after %1 ms with code %2 as asked").arg(exitAfter).arg(code)));
            app.exit(code);
        });
    }
    return app.exec();
}
