/*
 * Checks that the seven Firebase options of the configuration are not blank and records a
 * process-wide flag; no other call to the platform is made.
 */
#include "main/firebase.h"

#include "platform/app_error.h"
#include "platform/log.h"

namespace zelvo::firebase {

namespace {
bool g_initialized = false;
}

void initializeApp(const AppConfig& config) {
    const std::pair<const char*, const QString*> options[] = {
        {"apiKey", &config.firebaseApiKey},
        {"appId", &config.firebaseAppId},
        {"messagingSenderId", &config.firebaseMessagingSenderId},
        {"projectId", &config.firebaseProjectId},
        {"authDomain", &config.firebaseAuthDomain},
        {"storageBucket", &config.firebaseStorageBucket},
        {"measurementId", &config.firebaseMeasurementId},
    };
    // Values made only of whitespace count as empty. The first empty option throws, and
    // g_initialized is left unchanged.
    for (const auto& [name, value] : options) {
        if (value->trimmed().isEmpty()) {
            throw AppError(QStringLiteral("Firebase option \"%1\" is empty").arg(QLatin1String(name)));
        }
    }
    // Set only after every option passed, so isInitialized stays false after a failed call.
    g_initialized = true;
    debugLog(QStringLiteral("Firebase initialised for project ") + config.firebaseProjectId);
}

bool isInitialized() {
    return g_initialized;
}

} // namespace zelvo::firebase
