/*
 * Decodes a plan record from the "/plans" answer into PlanModel and encodes it back. Most members
 * go through the strict readers in record_fields, which throw AppError on a wrong type and name
 * the record "PlanModel". Prices instead go through a local lenient reader. A missing or
 * unparsable created_at is replaced by the current time.
 */
#include "backend/models/plan_model.h"

#include "backend/models/record_fields.h"

namespace zelvo {

namespace {
constexpr const char* kRecord = "PlanModel";

// Never throws: an absent or null member, unparsable text, or another type such as a boolean all
// read as 0.
double price(const nlohmann::ordered_json& json, const char* key) {
    const nlohmann::ordered_json* value = fields::find(json, key);
    if (value == nullptr) {
        return 0;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    if (value->is_string()) {
        bool ok = false;
        const double parsed = fields::text(*value).trimmed().toDouble(&ok);
        return ok ? parsed : 0;
    }
    return 0;
}
} // namespace

PlanModel PlanModel::fromJson(const nlohmann::ordered_json& json) {
    using namespace fields;
    requireObject(json, kRecord);
    PlanModel plan;
    plan.id = optInteger(json, "id", kRecord).value_or(0);
    plan.name = optText(json, "name", kRecord).value_or(QString());
    plan.slug = optText(json, "slug", kRecord).value_or(QString());
    plan.description = optText(json, "description", kRecord).value_or(QString());
    plan.originalPrice = price(json, "original_price");
    plan.discountPrice = price(json, "discount_price");
    plan.invoicePeriod = optInteger(json, "invoice_period", kRecord).value_or(0);
    plan.invoiceInterval = optText(json, "invoice_interval", kRecord).value_or(QString());
    plan.trialPeriod = optInteger(json, "trial_period", kRecord).value_or(0);
    plan.trialInterval = optText(json, "trial_interval", kRecord).value_or(QString());
    plan.paddlePriceId = optText(json, "paddle_price_id", kRecord).value_or(QString());
    plan.appstoreProductId = optText(json, "appstore_product_id", kRecord).value_or(QString());
    // Unlike LanguageModel, a plan without "is_active" counts as inactive.
    plan.isActive = optBoolean(json, "is_active", kRecord).value_or(false);
    plan.isBestDeal = optBoolean(json, "is_best_deal", kRecord).value_or(false);
    const std::optional<QString> created = optText(json, "created_at", kRecord);
    const std::optional<QDateTime> parsed = created ? parseIsoDateTime(*created) : std::nullopt;
    // A record without a valid created_at takes the local decode time, so it gets a new value on
    // every decode, and toJson writes that time out.
    plan.createdAt = parsed ? *parsed : QDateTime::currentDateTime();
    return plan;
}

nlohmann::ordered_json PlanModel::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["name"] = name.toStdString();
    json["slug"] = slug.toStdString();
    json["description"] = description.toStdString();
    // Prices are written as JSON numbers even when they were read from text.
    json["original_price"] = originalPrice;
    json["discount_price"] = discountPrice;
    json["invoice_period"] = invoicePeriod;
    json["invoice_interval"] = invoiceInterval.toStdString();
    json["trial_period"] = trialPeriod;
    json["trial_interval"] = trialInterval.toStdString();
    json["paddle_price_id"] = paddlePriceId.toStdString();
    json["appstore_product_id"] = appstoreProductId.toStdString();
    json["is_active"] = isActive;
    json["is_best_deal"] = isBestDeal;
    json["created_at"] = toIsoText(createdAt).toStdString();
    return json;
}

} // namespace zelvo
