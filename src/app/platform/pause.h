#pragma once

#include <QCoroTask>
#include <chrono>

namespace zelvo {

// Every fixed pause of the product goes through here. The product always runs at scale 1;
// tests shorten the sequences by setting a smaller scale.
QCoro::Task<void> pause(std::chrono::milliseconds duration);

// Scaled duration, for time limits that are not pauses (request time-outs, polls).
std::chrono::milliseconds scaled(std::chrono::milliseconds duration);

void setTimeScale(double scale);
double timeScale();

} // namespace zelvo
