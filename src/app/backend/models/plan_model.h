#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>

namespace zelvo {

// One plan on offer, an element of "plans" in the "/plans" answer.
struct PlanModel {
    qint64 id = 0;
    QString name;
    QString slug;
    QString description;
    double originalPrice = 0;
    double discountPrice = 0;
    qint64 invoicePeriod = 0;
    QString invoiceInterval;
    qint64 trialPeriod = 0;
    QString trialInterval;
    QString paddlePriceId;
    QString appstoreProductId;
    bool isActive = false;
    bool isBestDeal = false;
    QDateTime createdAt;

    // Throws AppError on a member of the wrong type. Prices are lenient: a number, or a text
    // holding one; anything else reads as 0.
    static PlanModel fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;
};

} // namespace zelvo
