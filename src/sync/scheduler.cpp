#include "sync/scheduler.hpp"

#include "commands/app_handle.hpp"
#include "sync/run.hpp"

namespace vantorel::sync {

void scheduler_loop(const commands::AppHandle& app, const Sleep& sleep) {
    std::chrono::seconds elapsed{0};
    for (;;) {
        // Taken at every tick, whatever follows: several changes between two
        // ticks make one pass, and a change seen during a run waits for the
        // first tick after it.
        const bool requested =
            app.state->sync_requested().exchange(false, std::memory_order_seq_cst);
        if (requested || elapsed >= kPeriod || elapsed.count() == 0) {
            run_sync(app);
            elapsed = std::chrono::seconds{0};
        }
        if (!sleep(kTick)) {
            return;
        }
        elapsed += kTick;
    }
}

void start_scheduler(const commands::AppHandle& app) {
    runtime::Runtime* rt = app.runtime;
    if (rt == nullptr) {
        return;
    }
    rt->spawn([app, rt] {
        scheduler_loop(app, [rt](std::chrono::seconds d) { return rt->sleep_for(d); });
    });
}

}  // namespace vantorel::sync
