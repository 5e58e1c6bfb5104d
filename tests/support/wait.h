// Waiting for a condition another thread or process brings about: look at it, and while
// it does not hold, sleep a poll interval and look again, until a time-out. Tests wait
// for what they expect instead of sleeping a fixed time, so they are quick on an idle
// machine and still pass on a loaded one.
#pragma once
#include <chrono>
#include <functional>

// Whether condition held before timeout passed. It is looked at once more after the
// time-out, so a condition that became true during the last sleep still counts. Any
// thread; condition runs on the calling thread only.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));
