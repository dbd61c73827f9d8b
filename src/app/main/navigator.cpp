/*
 * Keeps the installed navigator in one process-wide pointer that it does not own.
 */
#include "main/navigator.h"

namespace zelvo {

namespace {
Navigator* g_navigator = nullptr;
}

Navigator* navigatorKey() {
    return g_navigator;
}

void setNavigator(Navigator* navigator) {
    g_navigator = navigator;
}

} // namespace zelvo
