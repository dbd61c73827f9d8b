#pragma once

#include <QCoroTask>
#include <QString>

namespace zelvo {

// Client of the machine-translation web service at config().translationServiceHost, endpoint
// "/translate_a/single" in the service's published format: a GET with the query "client=gtx",
// "sl" (source language), "tl" (target language), "dt=t" and "q" (the text); the answer is a JSON
// array whose first element lists segments, each an array starting with the translated text.
//
// Answers the translated text; throws AppError on a transport failure, a time-out (5 s), an HTTP
// status other than 200 or an answer that cannot be read.
QCoro::Task<QString> machineTranslate(QString text, QString from, QString to);

// Reads the service's answer; throws AppError when it holds no translated text.
QString parseMachineTranslation(const QByteArray& body);

} // namespace zelvo
