#pragma once

#include <QByteArray>

namespace zelvo::demo {

struct CatalogShape {
    int locations = 14;       // the first 14 are named cities, further ones are numbered
    int machinesPerGroup = 3; // machines behind each sub-server
    int fallbacksPerSubServer = 1;
};

// The "/servers?platform=windows" answer as compact JSON text: every location offers the four
// protocols "vless", "tuic", "hysteria_v2" and "openvpn" (sub-server names "<City> - <protocol>"),
// each with a group of machines (roles alternating primary/backup, health scores 35..99) and
// fallback machines. Machine addresses lie in 198.18.0.0/15, a range reserved for benchmarks, so
// nothing real is ever contacted. Deterministic: the same shape gives the same text.
QByteArray buildCatalog(const CatalogShape& shape);

} // namespace zelvo::demo
