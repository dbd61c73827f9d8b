#pragma once

// A scripted BrixOVPN stand-in for controller tests: a shell script placed where the OpenVPN
// helper controller keeps its helper (Documents/BrixVPN/OpenVPN/BrixOVPN; an existing helper is
// used as is). It answers each command with the output and exit code scripted for it and records
// the arguments of every call.
//
//   zelvo::test::installScriptedBrixOvpn();              // check: drivers installed; status: down
//   zelvo::test::scriptBrixOvpn("status", R"({"connected": true})");
//   ... run the controller ...
//   QCOMPARE(zelvo::test::brixOvpnCalls("connect").size(), 1);

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace zelvo::test {

void installScriptedBrixOvpn();
void scriptBrixOvpn(const QString& command, const QByteArray& output, int exitCode = 0);
// The recorded calls, oldest first: all, or those of one command (first argument).
QList<QStringList> brixOvpnCalls(const QString& command = QString());

} // namespace zelvo::test
