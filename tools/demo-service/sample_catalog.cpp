/*
 * Generates the sample answer of the server catalogue call as compact JSON text whose members keep
 * insertion order. buildCatalog walks the locations, then one sub-server per protocol of each
 * location, then the group machines and fallbacks of each sub-server; machine fills one node entry
 * from a running serial, whose mixed value seeds the sample load figures. The output depends only
 * on the shape, so the same shape gives byte-identical catalogues on every run.
 */
#include "sample_catalog.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace zelvo::demo {

namespace {

using Json = nlohmann::ordered_json;

struct City {
    const char* name;
    const char* code;
};

// Deliberately not in alphabetical order, with one lower-case name: the client sorts them.
constexpr City kCities[] = {
    {"Frankfurt", "de-fra"},   {"Amsterdam", "nl-ams"}, {"Tokyo", "jp-tyo"},     {"London", "gb-lon"},
    {"New York", "us-nyc"},    {"Singapore", "sg-sin"}, {"Paris", "fr-par"},     {"Toronto", "ca-tor"},
    {"Sydney", "au-syd"},      {"Hong Kong", "hk-hkg"}, {"Stockholm", "se-sto"}, {"Zurich", "ch-zrh"},
    {"Los Angeles", "us-lax"}, {"são Paulo", "br-sao"},
};
// 14 with the table above; locations past this count get generated names and codes.
constexpr int kCityCount = int(sizeof(kCities) / sizeof(kCities[0]));

struct ProtocolInfo {
    const char* word;
    const char* displayName;
    int port;
};
// This order fixes the sub-server ids, since each location gets one sub-server per entry in turn.
constexpr ProtocolInfo kProtocols[] = {
    {"vless", "VLESS Reality", 443},
    {"tuic", "TUIC v5", 8443},
    {"hysteria_v2", "Hysteria 2", 443},
    {"openvpn", "OpenVPN", 1194},
};

// Small deterministic mixer for sample numbers.
quint32 mix(quint32 x) {
    // Alternating shifts and multiplications spread every input bit over the result, so
    // consecutive serials give unrelated-looking values while the same serial always gives the
    // same one.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

Json machine(quint32 serial, const std::string& host, const ProtocolInfo& protocol, const char* role) {
    // r feeds every varying metric; dividing it by a different number before each modulo draws
    // different-looking figures from the one value.
    const quint32 r = mix(serial);
    // 198.18.0.0/15: 198.18.x.y and 198.19.x.y
    const quint32 offset = serial + 1;
    const std::string ip = "198." + std::to_string(18 + (offset >> 16 & 1)) + "." + std::to_string(offset >> 8 & 0xff) +
                           "." + std::to_string(offset & 0xff);
    Json m;
    m["id"] = serial;
    m["name"] = host;
    m["ip_address"] = ip;
    m["domain"] = host + ".nodes.zelvo.test";
    m["port"] = protocol.port;
    m["status"] = true;
    m["protocol"] = protocol.word;
    m["protocol_name"] = protocol.displayName;
    // Ranges: cpu and ram 0.0 to 89.9, disk 0 to 79, throughput 0.0 to 999.9, health 35 to 99,
    // bandwidth 0 to 999999, priority 0 to 9.
    m["cpu_usage"] = double(r % 900) / 10.0;
    m["ram_usage"] = double(r / 7 % 900) / 10.0;
    m["disk_usage"] = int(r / 13 % 80); // an integer: the client accepts both forms
    m["total_mbit_per_s"] = double(r / 17 % 10000) / 10.0;
    m["health_score"] = int(35 + r / 19 % 65);
    m["bandwidth"] = int(r / 23 % 1000000);
    m["bandwidth_limit_per_second"] = 1000000000;
    m["ram_limit"] = 8192;
    m["cpu_limit"] = 4;
    m["disk_limit"] = 160;
    m["role"] = role;
    m["priority"] = int(r % 10);
    m["created_at"] = "2025-01-15T09:30:00.000000Z";
    return m;
}

} // namespace

QByteArray buildCatalog(const CatalogShape& shape) {
    Json servers = Json::array();
    quint32 machineSerial = 0;
    int subServerId = 0;
    // Location i has id i + 1; every third one (ids 3, 6, 9, ...) is premium, and its sub-servers
    // copy that type.
    for (int i = 0; i < shape.locations; ++i) {
        const bool named = i < kCityCount;
        // Past the city table names are generated, e.g. i = 14 gives "Location 15" with code
        // "loc-15".
        const std::string name = named ? kCities[i].name : "Location " + std::to_string(i + 1);
        const std::string code = named ? kCities[i].code : "loc-" + std::to_string(i + 1);
        Json server;
        server["id"] = i + 1;
        server["image"] = "";
        server["name"] = name;
        server["platforms"] = {{"android", true}, {"ios", true}, {"macos", true}, {"windows", true}};
        server["type"] = i % 3 == 2 ? "premium" : "free";
        server["status"] = true;
        server["created_at"] = "2025-01-15T09:30:00.000000Z";
        Json subs = Json::array();
        for (const ProtocolInfo& protocol : kProtocols) {
            // subServerId counts across all locations, so location i gets sub-server ids 4i + 1 to
            // 4i + 4, and each vps_group reuses its sub-server's id.
            ++subServerId;
            Json sub;
            sub["id"] = subServerId;
            sub["server_id"] = i + 1;
            sub["name"] = name + " - " + protocol.word;
            sub["status"] = true;
            sub["type"] = server["type"];
            sub["protocol"] = protocol.word;
            sub["protocol_name"] = protocol.displayName;
            Json group;
            group["id"] = subServerId;
            group["name"] = code + "-" + protocol.word;
            Json machines = Json::array();
            for (int m = 0; m < shape.machinesPerGroup; ++m) {
                // For example "de-fra-2-tuic" is Frankfurt's second tuic machine; with the default
                // of 3 machines the roles come out backup, primary, backup.
                const std::string host = code + "-" + std::to_string(m + 1) + "-" + protocol.word;
                // backup, primary, backup, ...: primaries are not first in the answer.
                machines.push_back(machine(machineSerial++, host, protocol, m % 2 == 1 ? "primary" : "backup"));
            }
            group["servers"] = std::move(machines);
            sub["vps_group"] = std::move(group);
            Json fallbacks = Json::array();
            // machineSerial keeps counting through the fallbacks, so fallback ids never repeat
            // those of group machines.
            for (int f = 0; f < shape.fallbacksPerSubServer; ++f) {
                const std::string host = code + "-fb" + std::to_string(f + 1) + "-" + protocol.word;
                fallbacks.push_back(machine(machineSerial++, host, protocol, "fallback"));
            }
            sub["fallback_servers"] = std::move(fallbacks);
            subs.push_back(std::move(sub));
        }
        server["sub_servers"] = std::move(subs);
        servers.push_back(std::move(server));
    }
    Json answer;
    answer["status"] = true;
    answer["message"] = "Servers retrieved successfully";
    answer["servers"] = std::move(servers);
    // dump() without indentation gives compact text, and the bytes are copied as is, keeping the
    // UTF-8 of "são Paulo".
    const std::string text = answer.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace zelvo::demo
