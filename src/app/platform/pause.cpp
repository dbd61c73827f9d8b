#include "platform/pause.h"

#include <QCoroTimer>
#include <QTimer>
#include <cmath>

namespace zelvo {

namespace {
double g_timeScale = 1.0;
}

void setTimeScale(double scale) {
    g_timeScale = scale > 0 ? scale : 1.0;
}

double timeScale() {
    return g_timeScale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds duration) {
    if (g_timeScale == 1.0) {
        return duration;
    }
    return std::chrono::milliseconds(std::llround(double(duration.count()) * g_timeScale));
}

QCoro::Task<void> pause(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setSingleShot(true);
    // Coarse timers may fire 5% early or late; the sequences count on their pauses.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(scaled(duration));
    co_await timer;
}

} // namespace zelvo
