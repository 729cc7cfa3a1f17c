#pragma once

// Taking a mutex held for a short while.

#include <mutex>

namespace rt {

// Takes `mu`, trying it a few times over a few microseconds before sleeping on it. A
// lock held for a few instructions is soon free again, while a thread that sleeps
// on it runs again only when the system next gives it a processor: on a loaded
// machine milliseconds later, and everyone waiting for that thread waits as long.
std::unique_lock<std::mutex> lock_spinning(std::mutex& mu);

}  // namespace rt
