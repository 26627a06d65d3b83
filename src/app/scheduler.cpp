#include "app/scheduler.hpp"

#include <memory>

#include "app/app_handle.hpp"
#include "app/run.hpp"

namespace vantorel::app {

namespace {

struct Ticks : std::enable_shared_from_this<Ticks> {
    Ticks(AppHandle a, ArmTick ar, SpawnRun s)
        : app(std::move(a)), arm(std::move(ar)), spawn(std::move(s)) {}

    AppHandle app;
    ArmTick arm;
    SpawnRun spawn;
    // Only one step is ever pending (a tick or a run), so nothing else touches it.
    std::chrono::seconds elapsed{0};

    void step() {
        // Taken at every tick, whatever follows: several changes between two
        // ticks make one pass, and a change seen during a run waits for the
        // first tick after it.
        const bool requested =
            app.state->sync_requested().exchange(false, std::memory_order_seq_cst);
        if (requested || elapsed >= kPeriod || elapsed.count() == 0) {
            spawn([self = shared_from_this()] {
                run_sync(self->app);
                self->elapsed = std::chrono::seconds{0};
                self->sleep();
            });
            return;
        }
        sleep();
    }

    void sleep() {
        arm(kTick, [self = shared_from_this()](bool slept) {
            if (!slept) {
                return;
            }
            self->elapsed += kTick;
            self->step();
        });
    }
};

}  // namespace

void run_scheduler(const AppHandle& app, ArmTick arm, SpawnRun spawn) {
    std::make_shared<Ticks>(app, std::move(arm), std::move(spawn))->step();
}

void start_scheduler(const AppHandle& app) {
    runtime::Runtime* rt = app.runtime;
    if (rt == nullptr) {
        return;
    }
    run_scheduler(
        app,
        [rt](std::chrono::seconds delay, std::function<void(bool)> then) {
            rt->after(delay, std::move(then));
        },
        [rt](std::function<void()> job) { rt->spawn(std::move(job)); });
}

}  // namespace vantorel::app
