#pragma once

#include <QAnyStringView>
#include <QString>

namespace zelvo {

// Translation lookup for screen texts.
//
// Write every translation key as a string literal directly in the call:
//     zelvo::tr("sign_out")          // the current language's text, the key when missing
//     zelvo::translate("auto", u"Auto")   // with a fallback text of its own
// Inside QObject subclasses write the namespace (zelvo::tr) so that QObject::tr does not hide
// it. A test scans src/app for these calls and checks that both packaged tables
// (assets/l10n/en.json and cn.json) hold every key; keys built at run time (the plans screen's
// billing intervals "day", "week", "month", "year") are listed in that test.
//
// Screens redraw on LanguageProvider::changed(). Before the language state exists (it is created
// by the registry at start-up) every lookup answers its fallback.
QString tr(QAnyStringView key);
QString translate(QAnyStringView key, QAnyStringView fallback);

} // namespace zelvo
