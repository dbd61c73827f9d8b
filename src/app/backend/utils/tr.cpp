/*
 * Looks up screen texts through the registry's LanguageProvider, which is fetched again on each
 * call.
 */
#include "backend/utils/tr.h"

#include "backend/provider/language_provider.h"
#include "main/registry.h"

namespace zelvo {

QString tr(QAnyStringView key) {
    const QString text = key.toString();
    // The key doubles as the fallback, so tr("sign_out") answers "sign_out" when no provider
    // exists.
    return translate(text, text);
}

QString translate(QAnyStringView key, QAnyStringView fallback) {
    const QString keyText = key.toString();
    const QString fallbackText = fallback.toString();
    LanguageProvider* provider = Registry::instance().findLanguageProvider();
    if (provider == nullptr) {
        return fallbackText.isEmpty() ? keyText : fallbackText;
    }
    return provider->translate(keyText, fallbackText);
}

} // namespace zelvo
