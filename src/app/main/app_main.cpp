#include "main/app_main.h"

#include "backend/provider/vpn_provider.h"
#include "main/certificates.h"
#include "main/firebase.h"
#include "main/registry.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

namespace zelvo {

QCoro::Task<void> appMain(QStringList arguments) {
    setConfig(loadConfig(arguments));
    {
        // Creating one controller makes the process-wide sing-box facade and supervisor exist.
        VpnProvider warmUp;
    }
    co_await setupCertificates();
    firebase::initializeApp(config());
    // The application tree reads the current language from its first build on, so the language
    // state loads the saved or device language and refreshes the list from the start.
    Registry::instance().languageProvider();
    debugLog(QStringLiteral("ZelvoVPN started"));
}

} // namespace zelvo

namespace {

QCoro::Task<void> runAppMain(QStringList arguments) {
    try {
        co_await zelvo::appMain(arguments);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZelvoVPN: %s\n", qPrintable(zelvo::errorText(e)));
        QCoreApplication::exit(1);
    }
}

} // namespace

extern "C" int zelvo_app_main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QTimer::singleShot(0, [arguments]() { runAppMain(arguments); });
    return 0;
}
