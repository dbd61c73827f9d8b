/*
 * Checks the English and Chinese translation tables under assets/l10n against the keys the
 * application looks up. A regular expression scans every .cpp and .h under src/app for
 * string-literal keys passed to the lookup, and a data-driven test pins which call forms that scan
 * accepts and rejects. A hand-kept list adds keys that are built at run time. Both tables must
 * hold a non-empty string for each key, share one key set and carry only the placeholders their
 * texts are filled with, and the Chinese table must contain Han characters. A second scan flags
 * bare tr("...") calls in QObject classes, where QObject::tr would take the call.
 */
#include "support/environment.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

// Translation keys are string literals in zelvo::tr("key") / zelvo::translate("key", ...) calls
// (also written tr(QStringLiteral("key"))). QObject::tr, obj.tr and the like are not lookups.
static const QRegularExpression kKeyUse(
    QStringLiteral("(?:^|[^\\w:.>])(?:zelvo::)?(?:tr|translate)\\(\\s*(?:QStringLiteral\\(\\s*)?u?\"([^\"\\\\]*)\""));

// Keys the screens use, including those built at run time (billing intervals of the plans screen),
// which no scan of literals can find.
static const QStringList kScreenKeys = {
    "active",
    "already_have_account",
    "auto",
    "auto_renewal_on",
    "auto_select",
    "cancel",
    "change_plan",
    "china_split",
    "choose_a_subscription",
    "close",
    "code_redeemed_success",
    "codes_case_sensitive",
    "connection_protocol",
    "continue",
    "device_id",
    "disconnect_before_change",
    "dont_have_account",
    "email",
    "enter_code_here",
    "enter_promo_gift_code",
    "fast_mode",
    "free",
    "free_plan",
    "home",
    "initializing_connection",
    "invalid_expired_code",
    "kill_switch",
    "language",
    "limited_features",
    "log_in",
    "log_in_to_activate",
    "login",
    "logout",
    "month_period",
    "months_period",
    "my_account",
    "network_error",
    "next_gen_vpn_security",
    "no_languages_available",
    "no_plans_available",
    "no_servers_available_protocol",
    "password",
    "premium",
    "premium_access_one_tap",
    "premium_member",
    "premium_plan",
    "profile_information",
    "protocol_change_failed",
    "redeem_code",
    "redeem_now",
    "regions",
    "remember_me",
    "renewal_date",
    "save_40",
    "secure_mode",
    "server_no_protocol_support",
    "settings",
    "sign_in",
    "sign_in_to_access_account",
    "sign_out",
    "sign_out_confirm",
    "sign_up",
    "sign_up_to_zelvovpn",
    "stealth_mode",
    "subscription_status",
    "success",
    "try_different_protocol",
    "turbo_mode",
    "unlimited_bandwidth_premium_servers",
    "username",
    "week_period",
    "zelvo_region",
    "zelvo_vpn",
    // built from a plan's billing interval, lower-cased
    "day",
    "week",
    "month",
    "year",
};

namespace {

// Root of the checked-out tree, set by the ZELVO_SOURCE_DIR build definition, so the tests read
// the tables and sources in place rather than installed copies.
QString sourceDir() {
    return QStringLiteral(ZELVO_SOURCE_DIR);
}

// A code such as "en" maps to <root>/assets/l10n/en.json. An unreadable file, a parse error or a
// top level that is not an object each give an empty object with a warning, so callers that need
// the table check isEmpty.
QJsonObject readTable(const QString& code) {
    QFile file(sourceDir() + QStringLiteral("/assets/l10n/") + code + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("cannot open %s", qPrintable(file.fileName()));
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qWarning("%s is not a JSON object: %s", qPrintable(file.fileName()), qPrintable(error.errorString()));
        return {};
    }
    return doc.object();
}

// Returns the captured literal of every match in order of appearance, with duplicates kept:
// "tr(\"home\") + tr(\"regions\")" gives ["home", "regions"].
QStringList keysIn(const QString& text) {
    QStringList keys;
    auto it = kKeyUse.globalMatch(text);
    while (it.hasNext()) {
        keys << it.next().captured(1);
    }
    return keys;
}

// Every key used in the application's sources, with the file it was found in.
QMap<QString, QString> keysUsedInSources() {
    // Each key keeps a single path, because insert overwrites: a key used in several files reports
    // the last file the iterator visits.
    QMap<QString, QString> used;
    QDirIterator files(sourceDir() + QStringLiteral("/src/app"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        // Unreadable files are skipped without failing the scan.
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QString& key : keysIn(QString::fromUtf8(file.readAll()))) {
            // Strips the root and its slash: "<root>/src/app/a.cpp" becomes "src/app/a.cpp".
            used.insert(key, path.mid(sourceDir().size() + 1));
        }
    }
    return used;
}

// Lines where a QObject class's code calls tr("...") without the namespace: there QObject::tr
// hides the lookup and the key itself would be shown.
QStringList unqualifiedLookupsInQObjects() {
    // This is kKeyUse without the optional namespace and without a capture. The colon exclusion in
    // the prefix is what keeps zelvo::tr( from matching, so only a bare tr( with a literal counts.
    static const QRegularExpression unqualified(
        QStringLiteral("(?:^|[^\\w:.>])tr\\(\\s*(?:QStringLiteral\\(\\s*)?u?\""));
    QStringList hits;
    QDirIterator files(sourceDir() + QStringLiteral("/src/app"), {QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile source(path);
        // chopped(4) drops ".cpp", pairing foo.cpp with foo.h in the same folder.
        QFile header(path.chopped(4) + QStringLiteral(".h"));
        if (!source.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromUtf8(source.readAll());
        // Because of short-circuiting, the header is opened only when the source itself lacks
        // Q_OBJECT. A missing header counts as not a QObject class.
        const bool qobject = text.contains(QLatin1String("Q_OBJECT")) ||
                             (header.open(QIODevice::ReadOnly) && header.readAll().contains("Q_OBJECT"));
        if (!qobject) {
            continue;
        }
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            // The scan is line by line. Only lines whose trimmed text starts with // are skipped,
            // so trailing and block comments still count.
            if (unqualified.match(lines[i]).hasMatch() && !lines[i].trimmed().startsWith(QLatin1String("//"))) {
                // i + 1 gives 1-based line numbers, as in "src/app/a.cpp:12".
                hits << QStringLiteral("%1:%2").arg(path.mid(sourceDir().size() + 1)).arg(i + 1);
            }
        }
    }
    return hits;
}

// Distinct lowercase-letter tokens with their braces: "{count} {plural}" gives {"{count}",
// "{plural}"}, while "{Count}" or "{n1}" is not matched.
QSet<QString> placeholders(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\\{[a-z]+\\}"));
    QSet<QString> found;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        found.insert(it.next().captured(0));
    }
    return found;
}

} // namespace

class TranslationTablesTest : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs one source line with the keys the scanner must return, in order. The empty
    // rows pin the exclusions of qualified, member and word-suffix calls.
    void scannerRecognisesKeyUses_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("qualified") << "label->setText(zelvo::tr(\"sign_out\"));" << QStringList{"sign_out"};
        QTest::newRow("plain") << "return tr(\"home\") + tr(\"regions\");" << QStringList{"home", "regions"};
        QTest::newRow("string literal") << "tr(QStringLiteral(\"language\"))" << QStringList{"language"};
        QTest::newRow("with fallback") << "zelvo::translate(\"auto\", u\"Auto\")" << QStringList{"auto"};
        QTest::newRow("QObject::tr") << "QObject::tr(\"Some text\")" << QStringList{};
        QTest::newRow("member tr") << "widget.tr(\"Some text\"); p->tr(\"x\")" << QStringList{};
        QTest::newRow("word ending in tr") << "attr(\"x\"); str(\"y\")" << QStringList{};
        // A non-literal argument captures nothing, which is why kScreenKeys lists day, week, month
        // and year by hand.
        QTest::newRow("built key") << "zelvo::tr(interval.toLower())" << QStringList{};
    }
    void scannerRecognisesKeyUses() {
        QFETCH(QString, line);
        QFETCH(QStringList, keys);
        QCOMPARE(keysIn(line), keys);
    }

    void bothTablesHoldEveryKeyInUse() {
        const QJsonObject en = readTable(QStringLiteral("en"));
        const QJsonObject cn = readTable(QStringLiteral("cn"));
        // Both tables must exist, since readTable returns an empty object on any failure.
        QVERIFY(!en.isEmpty());
        QVERIFY(!cn.isEmpty());
        QMap<QString, QString> used = keysUsedInSources();
        // The lookup's own documentation names keys, so the scan is known to reach the sources.
        QVERIFY2(used.contains(QStringLiteral("sign_out")), "the source scan found no key uses");
        // Screen keys are inserted after the scan, so a key also found in sources is reported as
        // "screen key list".
        for (const QString& key : kScreenKeys) {
            used.insert(key, QStringLiteral("screen key list"));
        }
        QStringList missing;
        for (auto it = used.cbegin(); it != used.cend(); ++it) {
            // Only en and cn are checked. A value that is missing, not a string or empty counts as
            // missing, giving entries such as "home (cn, used in src/app/a.cpp)".
            for (const auto& [code, table] : {std::pair{"en", &en}, std::pair{"cn", &cn}}) {
                if (!table->value(it.key()).isString() || table->value(it.key()).toString().isEmpty()) {
                    missing << QStringLiteral("%1 (%2, used in %3)").arg(it.key(), QLatin1String(code), it.value());
                }
            }
        }
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("missing translations: ") + missing.join(QStringLiteral(", "))));
    }

    void lookupsInQObjectsNameTheNamespace() {
        const QStringList hits = unqualifiedLookupsInQObjects();
        QVERIFY2(hits.isEmpty(), qPrintable(QStringLiteral("write zelvo::tr at ") + hits.join(QStringLiteral(", "))));
    }

    void tablesAgreeOnKeysAndPlaceholders() {
        const QJsonObject en = readTable(QStringLiteral("en"));
        const QJsonObject cn = readTable(QStringLiteral("cn"));
        const QStringList cnKeys = cn.keys();
        const QStringList enKeys = en.keys();
        // The key sets are compared both ways, so an extra key in either table fails.
        QCOMPARE(QSet<QString>(cnKeys.cbegin(), cnKeys.cend()), QSet<QString>(enKeys.cbegin(), enKeys.cend()));

        using Set = QSet<QString>;
        // The English period texts pluralise through {plural}. The plural-less months_period
        // carries only {count}.
        QCOMPARE(placeholders(en.value("month_period").toString()), (Set{"{count}", "{plural}"}));
        QCOMPARE(placeholders(en.value("week_period").toString()), (Set{"{count}", "{plural}"}));
        QCOMPARE(placeholders(en.value("months_period").toString()), (Set{"{count}"}));
        // Chinese has no plural ending: a "{plural}" there would be shown as "s".
        for (const char* key : {"month_period", "week_period", "months_period"}) {
            QCOMPARE(placeholders(cn.value(key).toString()), (Set{"{count}"}));
        }
        for (const QJsonObject* table : {&en, &cn}) {
            QCOMPARE(placeholders(table->value("server_no_protocol_support").toString()),
                     (Set{"{server}", "{protocol}"}));
        }
        // Every other text carries no placeholder that nothing would fill.
        for (const QString& key : en.keys()) {
            // Any key ending in _period, plus server_no_protocol_support, is skipped, since their
            // placeholders are pinned above. The loop walks en's keys, which the set comparison
            // has already shown equal cn's.
            if (!key.endsWith(QLatin1String("_period")) && key != QLatin1String("server_no_protocol_support")) {
                QVERIFY2(placeholders(en.value(key).toString()).isEmpty(), qPrintable(key));
                QVERIFY2(placeholders(cn.value(key).toString()).isEmpty(), qPrintable(key));
            }
        }
    }

    void chineseTableIsWrittenInChinese() {
        const QJsonObject cn = readTable(QStringLiteral("cn"));
        // U+4E00 to U+9FFF is the CJK Unified Ideographs block. One such character anywhere in a
        // text is enough to pass.
        static const QRegularExpression han(QStringLiteral("[\\x{4E00}-\\x{9FFF}]"));
        // Keys exempt from the Han check, since their text is the brand name.
        const QStringList brandOnly = {QStringLiteral("zelvo_vpn")};
        QStringList notChinese;
        for (const QString& key : cn.keys()) {
            if (!brandOnly.contains(key) && !han.match(cn.value(key).toString()).hasMatch()) {
                notChinese << key;
            }
        }
        QVERIFY2(notChinese.isEmpty(), qPrintable(notChinese.join(QStringLiteral(", "))));
    }
};

ZELVO_TEST_MAIN(TranslationTablesTest)
#include "test_translation_tables.moc"
