#pragma once

#include <QString>

namespace zelvo {

struct DeviceModel {
    qint64 id = 0;
    QString deviceName;
};

} // namespace zelvo
