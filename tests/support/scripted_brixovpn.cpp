/*
 * Installs a shell script as the helper in WindowsOpenVPNService::helperDir() and scripts its
 * answers through files beside it. For a first argument X, the script prints X.out if present and
 * exits with the code in X.code, or 0. Each run appends one line to the calls file, with the
 * arguments joined by the 0x1f unit separator, and brixOvpnCalls splits that file back apart.
 * installScriptedBrixOvpn comes first: it clears the old log, writes the executable and sets
 * default answers for check, status and disconnect, which scriptBrixOvpn can then replace.
 */
#include "support/scripted_brixovpn.h"

#include "backend/vpn/openvpn/windows_openvpn_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zelvo::test {

namespace {

// The script finds its .out, .code and calls files next to itself, so it answers as scripted only
// while it sits in the helper folder; a command with no .out file prints nothing.
const char* kStandIn = R"(#!/bin/sh
dir=$(dirname "$0")
# One line per call: the arguments separated by the unit separator, appended in one write so
# that calls running at the same time (a status poll beside a connect) do not interleave.
sep=$(printf '\037')
line=""
first=1
for a in "$@"; do
    if [ $first -eq 0 ]; then line="$line$sep"; fi
    line="$line$a"
    first=0
done
printf '%s\n' "$line" >> "$dir/calls"
[ -f "$dir/$1.out" ] && cat "$dir/$1.out"
code=0
[ -f "$dir/$1.code" ] && code=$(cat "$dir/$1.code")
exit "$code"
)";

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

} // namespace

void installScriptedBrixOvpn() {
    const QString dir = WindowsOpenVPNService::helperDir();
    // Removing the log makes brixOvpnCalls report only calls made after this install; the script
    // creates the file again on its first append.
    QFile::remove(dir + "/calls");
    writeFile(dir + "/BrixOVPN", kStandIn);
    QFile::setPermissions(dir + "/BrixOVPN", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    scriptBrixOvpn(
        "check",
        R"({"success": true, "is_admin": true, "openvpn_found": true, "driver_installer_found": true, "drivers_installed": true, "adapter_name": "zelvo-tun"})");
    scriptBrixOvpn("status", R"({"connected": false})");
    scriptBrixOvpn("disconnect", R"({"success": true})");
}

void scriptBrixOvpn(const QString& command, const QByteArray& output, int exitCode) {
    const QString dir = WindowsOpenVPNService::helperDir();
    writeFile(dir + "/" + command + ".out", output);
    writeFile(dir + "/" + command + ".code", QByteArray::number(exitCode));
}

QList<QStringList> brixOvpnCalls(const QString& command) {
    QFile file(WindowsOpenVPNService::helperDir() + "/calls");
    QList<QStringList> result;
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        // Splitting on 0x1f matches the separator the script writes, so arguments that contain
        // spaces or commas stay whole.
        const QStringList call = QString::fromUtf8(line).split(QChar(0x1f));
        if (command.isEmpty() || call.first() == command) {
            result.append(call);
        }
    }
    return result;
}

} // namespace zelvo::test
