#pragma once

#include <QString>

namespace zelvo {

struct UserModel {
    qint64 id = 0;
    QString name;
    QString email;
};

} // namespace zelvo
