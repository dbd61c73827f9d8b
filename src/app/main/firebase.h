#pragma once

#include "platform/config.h"

namespace zelvo::firebase {

// Checks the seven project options and records the initialisation; the client makes no other
// use of the platform. Throws AppError when an option is empty.
void initializeApp(const AppConfig& config);
bool isInitialized();

} // namespace zelvo::firebase
