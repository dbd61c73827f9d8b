#pragma once

#include <QString>

namespace zelvo {

struct PlanModel {
    qint64 id = 0;
    QString name;
};

} // namespace zelvo
