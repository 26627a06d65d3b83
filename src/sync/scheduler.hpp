#pragma once

#include <chrono>
#include <functional>

namespace vantorel::commands {
struct AppHandle;
}

namespace vantorel::sync {

inline constexpr std::chrono::seconds kTick{2};
// Without local changes a pass follows this much sleeping after the last run
// the scheduler started (30 ticks).
inline constexpr std::chrono::seconds kPeriod{60};

// Sleeps for the given time; false when the program is stopping.
using Sleep = std::function<bool(std::chrono::seconds)>;

// The scheduler: a run at once, then at every tick a run when the watcher has
// flagged a change, or when `kPeriod` of sleeping has gone by since the last
// run it started. Time spent in runs is not counted, and runs started by
// commands are not seen. Returns when `sleep` answers false.
void scheduler_loop(const commands::AppHandle& app, const Sleep& sleep);

// Starts `scheduler_loop` on the handle's runtime, sleeping on the runtime,
// and returns at once; it ends when the runtime shuts down.
void start_scheduler(const commands::AppHandle& app);

}  // namespace vantorel::sync
