#pragma once

#include <chrono>
#include <functional>

namespace vantorel::app {

struct AppHandle;

inline constexpr std::chrono::seconds kTick{2};
// Without local changes a pass follows this much sleeping after the last run
// the scheduler started (30 ticks).
inline constexpr std::chrono::seconds kPeriod{60};

// Arms the next tick: `then(true)` once the time has gone by, `then(false)`
// when the program is stopping. It must not wait itself.
using ArmTick = std::function<void(std::chrono::seconds, std::function<void(bool)>)>;
// Runs a job that blocks (a sync run) on a thread of its own.
using SpawnRun = std::function<void(std::function<void()>)>;

// The scheduler: a run at once, then at every tick a run when the watcher has
// flagged a change, or when `kPeriod` of sleeping has gone by since the last
// run it started. Time spent in runs is not counted, and runs started by
// commands are not seen. It holds no thread while it sleeps: each tick is a
// timer, and a run is a job of its own after which the next tick is armed.
// Returns at once; it ends when a tick answers false.
void run_scheduler(const AppHandle& app, ArmTick arm, SpawnRun spawn);

// `run_scheduler` on the handle's runtime: its timers and its pool. It ends
// when the runtime shuts down.
void start_scheduler(const AppHandle& app);

}  // namespace vantorel::app
