#pragma once

#include <QCoroTask>
#include <QStringList>

namespace zelvo {

// The application's entry routine, run once by the host after it created the QApplication.
// Prepares the process and starts the first screen.
QCoro::Task<void> appMain(QStringList arguments);

} // namespace zelvo

// Symbol the host resolves in data/app.so. Answers 0 when start-up began, non-zero otherwise.
extern "C" int zelvo_app_main(int argc, char** argv);
