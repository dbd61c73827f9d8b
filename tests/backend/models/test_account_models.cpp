/*
 * Checks how the user, device and plan records read ordered nlohmann JSON: which members must have
 * exact JSON types and throw AppError otherwise, and which fall back to defaults or to the current
 * time. Separate checks cover last-active time parsing, whole-day counting and the ISO text
 * written and read back by the record helpers. The process time zone is switched to Tokyo before
 * any test, so that converting a UTC value to local time changes its clock reading.
 */
#include "backend/models/device_model.h"
#include "backend/models/plan_model.h"
#include "backend/models/record_fields.h"
#include "backend/models/user_model.h"
#include "platform/app_error.h"
#include "support/environment.h"

#include <QTest>
#include <ctime>

using namespace zelvo;
using Json = nlohmann::ordered_json;

// Registration lets optional date-times travel through a data column.
Q_DECLARE_METATYPE(std::optional<QDateTime>)

namespace {

Json parse(const char* text) {
    return Json::parse(text);
}

// Builds a UTC date-time with seconds defaulting to zero, as the expected value against which
// parsed times are compared.
QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

} // namespace

class AccountModelsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all tests. Setting TZ and calling tzset puts local time nine hours ahead of
    // UTC, so a missed conversion shows as a wrong hour.
    void initTestCase() {
        // A zone away from UTC, so that "read as UTC, shown in local time" is visible.
        qputenv("TZ", "Asia/Tokyo");
        tzset();
    }

    // An unparsable email_verified_at becomes an empty optional rather than an error, while the
    // microsecond created_at with Z reads as exactly 10:00 UTC.
    void userRecord() {
        const UserModel user = UserModel::fromJson(parse(R"({"id": 7, "app_account_token": "aat", "name": "Alice",
            "slug": "alice-7", "email": "alice@x.test", "email_verified_at": "not a date",
            "created_at": "2024-05-01T10:00:00.000000Z"})"));
        QCOMPARE(user.id, 7);
        QCOMPARE(user.slug, QStringLiteral("alice-7"));
        QCOMPARE(user.appAccountToken, QStringLiteral("aat"));
        QVERIFY(!user.emailVerifiedAt.has_value());
        QCOMPARE(user.createdAt, utc(2024, 5, 1, 10, 0));

        // Only created_at is required: a missing id reads as 0, and a null name or missing email
        // reads as an empty string.
        const UserModel sparse = UserModel::fromJson(parse(R"({"created_at": "2024-05-01T10:00:00Z", "name": null})"));
        QCOMPARE(sparse.id, 0);
        QCOMPARE(sparse.name, QString());
        QCOMPARE(sparse.email, QString());
    }

    // Every record refuses members of the wrong JSON type and the user's missing creation time.
    void malformedRecordsFail_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("json");
        QTest::newRow("user without created_at") << "user"
                                                 << R"({"id": 1})";
        QTest::newRow("user with unparsable created_at") << "user"
                                                         << R"({"created_at": "yesterday"})";
        QTest::newRow("user id as text") << "user"
                                         << R"({"id": "1", "created_at": "2024-05-01T10:00:00Z"})";
        QTest::newRow("user id with a fraction") << "user"
                                                 << R"({"id": 1.5, "created_at": "2024-05-01T10:00:00Z"})";
        // Even 1.0 is refused, so integer members need a JSON integer, not a real with a zero
        // fraction.
        QTest::newRow("user id written as real") << "user"
                                                 << R"({"id": 1.0, "created_at": "2024-05-01T10:00:00Z"})";
        QTest::newRow("user slug as number") << "user"
                                             << R"({"slug": 5, "created_at": "2024-05-01T10:00:00Z"})";
        // A top-level array is refused outright, not read as an empty record.
        QTest::newRow("user as list") << "user"
                                      << R"([])";
        // An unparsable device created_at throws, unlike the user's verification time, which is
        // dropped, and the plan's creation time, which reads as now.
        QTest::newRow("device with unparsable created_at") << "device"
                                                           << R"({"created_at": "soon"})";
        QTest::newRow("device is_current as text") << "device"
                                                   << R"({"is_current": "yes"})";
        QTest::newRow("device ip as number") << "device"
                                             << R"({"ip_address": 10})";
        QTest::newRow("plan invoice_period as text") << "plan"
                                                     << R"({"invoice_period": "1"})";
        QTest::newRow("plan is_active as number") << "plan"
                                                  << R"({"is_active": 1})";
        QTest::newRow("plan name as list") << "plan"
                                           << R"({"name": ["a"]})";
    }
    // Only AppError sets the flag; any other exception escapes and fails the row on its own.
    void malformedRecordsFail() {
        QFETCH(QString, record);
        QFETCH(QString, json);
        const Json value = Json::parse(json.toStdString());
        bool threw = false;
        try {
            if (record == QStringLiteral("user")) {
                UserModel::fromJson(value);
            } else if (record == QStringLiteral("device")) {
                DeviceModel::fromJson(value);
            } else {
                PlanModel::fromJson(value);
            }
        } catch (const AppError&) {
            threw = true;
        }
        QVERIFY(threw);
    }

    void deviceDefaults() {
        const QDateTime before = QDateTime::currentDateTime();
        // Only id is given, so every other member takes its default.
        const DeviceModel device = DeviceModel::fromJson(parse(R"({"id": 3})"));
        QCOMPARE(device.id, 3);
        QCOMPARE(device.deviceName, QStringLiteral("Unknown Device"));
        QCOMPARE(device.deviceType, QStringLiteral("Unknown"));
        QCOMPARE(device.platform, QStringLiteral("Unknown"));
        QVERIFY(!device.ipAddress.has_value());
        QVERIFY(!device.lastActiveAt.has_value());
        QVERIFY(!device.isCurrent);
        // A missing device creation time is set to the moment of parsing, which must lie between
        // the two clock readings.
        QVERIFY(device.createdAt >= before && device.createdAt <= QDateTime::currentDateTime());
    }

    void lastActive_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QDateTime>>("expected");
        // Text without a zone is read as UTC, and a six-digit fraction keeps milliseconds: .250000
        // adds 250 ms. With +02:00, 10:00 becomes 08:00 UTC.
        QTest::newRow("no zone is UTC") << "2024-05-01T10:00:00" << std::optional(utc(2024, 5, 1, 10, 0));
        QTest::newRow("fraction, no zone")
            << "2024-05-01T10:00:00.250000" << std::optional(utc(2024, 5, 1, 10, 0).addMSecs(250));
        QTest::newRow("already UTC") << "2024-05-01T10:00:00Z" << std::optional(utc(2024, 5, 1, 10, 0));
        QTest::newRow("with offset") << "2024-05-01T10:00:00+02:00" << std::optional(utc(2024, 5, 1, 8, 0));
        QTest::newRow("garbage") << "last tuesday" << std::optional<QDateTime>();
    }
    void lastActive() {
        QFETCH(QString, text);
        QFETCH(std::optional<QDateTime>, expected);
        const std::optional<QDateTime> parsed = DeviceModel::parseLastActive(text);
        QCOMPARE(parsed.has_value(), expected.has_value());
        if (parsed) {
            // Every parsed value is converted to local time, so comparison goes through toUTC.
            QCOMPARE(parsed->timeSpec(), Qt::LocalTime);
            QCOMPARE(parsed->toUTC(), *expected);
        }
        // No text at all gives no value rather than an error.
        QVERIFY(!DeviceModel::parseLastActive(std::nullopt).has_value());
    }

    void lastActiveIsShownInLocalTime() {
        // The zone-less 10:00 is read as UTC and then shown as 19:00 local time.
        const DeviceModel device = DeviceModel::fromJson(parse(R"({"last_active_at": "2024-05-01T10:00:00"})"));
        QVERIFY(device.lastActiveAt.has_value());
        // Tokyo is UTC+9.
        QCOMPARE(device.lastActiveAt->time(), QTime(19, 0));
    }

    void planPrices_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("expected");
        // Numbers and numeric strings are accepted as prices; anything else reads as 0.0 without
        // throwing, unlike the strict members tested above.
        QTest::newRow("real") << "9.99" << 9.99;
        QTest::newRow("integer") << "10" << 10.0;
        QTest::newRow("text") << R"("12.50")" << 12.5;
        QTest::newRow("text that is no number") << R"("free")" << 0.0;
        QTest::newRow("boolean") << "true" << 0.0;
        QTest::newRow("object") << R"({"amount": 3})" << 0.0;
        QTest::newRow("null") << "null" << 0.0;
    }
    void planPrices() {
        QFETCH(QString, value);
        QFETCH(double, expected);
        // Both %1 markers take the same row value, so both prices go through the same conversion.
        const Json json =
            Json::parse(QStringLiteral(R"({"original_price": %1, "discount_price": %1})").arg(value).toStdString());
        const PlanModel plan = PlanModel::fromJson(json);
        QCOMPARE(plan.originalPrice, expected);
        QCOMPARE(plan.discountPrice, expected);
    }

    void planRecord() {
        const QDateTime before = QDateTime::currentDateTime();
        const PlanModel plan = PlanModel::fromJson(parse(R"({"id": 2, "name": "Yearly", "slug": "yearly",
            "invoice_period": 12, "invoice_interval": "month", "trial_period": 7, "trial_interval": "day",
            "is_active": true, "is_best_deal": true, "created_at": "not a date"})"));
        QCOMPARE(plan.id, 2);
        QCOMPARE(plan.invoicePeriod, 12);
        QCOMPARE(plan.trialInterval, QStringLiteral("day"));
        // Integer, string and boolean members with the right JSON types read through unchanged.
        QVERIFY(plan.isActive && plan.isBestDeal);
        // An unparsable creation time reads as now.
        QVERIFY(plan.createdAt >= before);
    }

    void wholeDays_data() {
        QTest::addColumn<qint64>("msAhead");
        QTest::addColumn<qint64>("days");
        constexpr qint64 day = 86'400'000;
        // Days are truncated, not rounded: 3.5 days gives 3, and one millisecond short of ten
        // gives 9. A past target clamps to 0.
        QTest::newRow("three and a half days") << day * 7 / 2 << qint64(3);
        QTest::newRow("exactly ten days") << day * 10 << qint64(10);
        QTest::newRow("a moment short of ten") << day * 10 - 1 << qint64(9);
        QTest::newRow("half a day") << day / 2 << qint64(0);
        QTest::newRow("past, never negative") << -day * 3 << qint64(0);
    }
    void wholeDays() {
        QFETCH(qint64, msAhead);
        QFETCH(qint64, days);
        const QDateTime now = QDateTime::currentDateTime();
        // One clock reading serves as both the base and the origin of the target, so time passing
        // during the test cannot shift the count.
        QCOMPARE(wholeDaysUntil(now.addMSecs(msAhead), now), days);
    }

    void isoTextRoundTrips() {
        const QDateTime inUtc = utc(2024, 5, 1, 10, 0).addMSecs(42);
        // UTC is written with milliseconds and a Z suffix, local time without any suffix, and each
        // form parses back to an equal value.
        QCOMPARE(toIsoText(inUtc), QStringLiteral("2024-05-01T10:00:00.042Z"));
        QCOMPARE(*parseIsoDateTime(toIsoText(inUtc)), inUtc);
        const QDateTime local(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime);
        QCOMPARE(toIsoText(local), QStringLiteral("2024-05-01T10:00:00.000"));
        QCOMPARE(*parseIsoDateTime(toIsoText(local)), local);
        // An offset time is converted to UTC on writing: 10:00 at +7200 seconds becomes 08:00Z.
        QCOMPARE(toIsoText(QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::OffsetFromUTC, 7200)),
                 QStringLiteral("2024-05-01T08:00:00.000Z"));
        // An impossible month yields no value instead of a rolled-over date.
        QVERIFY(!parseIsoDateTime(QStringLiteral("2024-13-01T00:00:00")).has_value());
        QVERIFY(!parseIsoDateTime(QString()).has_value());
    }
};

ZELVO_TEST_MAIN(AccountModelsTest)
#include "test_account_models.moc"
