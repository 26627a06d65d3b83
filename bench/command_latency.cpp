// How long a folder listing takes to answer through the command dispatcher, first
// with nothing else in flight, then with ten long commands in flight: five browser
// pairings waiting for a browser that never comes back and five downloads from a
// slow server. The runtime is built as the program builds it, and the
// scheduler runs on it.
//
//   bench_command_latency URL USER PASSWORD ZONE WORK_DIR RUNS LIMIT_SECONDS
//
// ZONE holds a folder and the five files "lent 0.bin" to "lent 4.bin". Prints
// "key value" lines; a listing that has not answered after LIMIT_SECONDS is
// printed as "none".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/scheduler.hpp"
#include "commands/dispatcher.hpp"
#include "config/settings.hpp"
#include "keychain/memory_keychain.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "state/state_db.hpp"
#include "webdav/client.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

// The browser is never opened: each pairing waits for its whole time-out.
class SilentOpener final : public platform::Opener {
  public:
    Status open_path(const fs::path&) override { return {}; }
    Status open_url(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++urls_;
        return {};
    }
    int urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

  private:
    mutable std::mutex mutex_;
    int urls_ = 0;
};

// One answer, waited for with a limit.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<commands::Reply> reply;
    Clock::time_point at;
};

std::shared_ptr<Pending> call(const commands::Dispatcher& dispatcher, const std::string& name,
                              const nlohmann::json& args) {
    auto pending = std::make_shared<Pending>();
    dispatcher.invoke(name, args, [pending](commands::Reply reply) {
        {
            std::lock_guard lock(pending->mutex);
            pending->reply = std::move(reply);
            pending->at = Clock::now();
        }
        pending->done.notify_all();
    });
    return pending;
}

// Seconds from `sent` to the answer, none when it did not come within `limit`.
std::optional<double> answered_after(Pending& pending, Clock::time_point sent,
                                     std::chrono::seconds limit) {
    std::unique_lock lock(pending.mutex);
    if (!pending.done.wait_for(lock, limit, [&] { return pending.reply.has_value(); })) {
        return std::nullopt;
    }
    if (!pending.reply->ok) {
        std::fprintf(stderr, "list_dir: %s\n", pending.reply->value.dump().c_str());
    }
    return std::chrono::duration<double>(pending.at - sent).count();
}

int started_downloads(const fs::path& folder) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && entry.file_size() > 0) {
            ++count;
        }
    }
    return count;
}

// Threads of this whole process (runtime, HTTP servers of the pairings, curl).
int process_threads() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) {
            break;
        }
    }
    std::fclose(status);
    return threads;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string shown(const std::optional<double>& seconds) {
    return seconds ? fmt::format("{:.4f}", *seconds) : "none";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s URL USER PASSWORD ZONE WORK_DIR RUNS LIMIT_SECONDS\n",
                     argv[0]);
        return 2;
    }
    (void)log::init({.to_stdout = false, .file = std::nullopt});
    const std::string zone = argv[4];
    const fs::path work = argv[5];
    const int runs = std::max(1, std::atoi(argv[6]));
    const std::chrono::seconds limit(std::max(1, std::atoi(argv[7])));

    auto db = state::StateDb::open(work / "data" / "state.db");
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    auto settings = config::Settings::defaults();
    settings.app_url = "https://app.invalid";
    auto state = std::make_shared<app::AppState>(std::move(*db), settings);
    auto client = webdav::WebDavClient::create(argv[1], argv[2], argv[3]);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return 1;
    }
    (void)state->client_slot().with([&](auto& slot) { slot = *client; });
    auto opener = std::make_shared<SilentOpener>();
    runtime::Runtime rt;
    commands::Context ctx;
    ctx.app.state = state;
    ctx.app.opener = opener;
    ctx.app.dirs = {work / "config", work / "data", work / "cache", work / "log",
                    work / "downloads"};
    ctx.app.runtime = &rt;
    ctx.keychain = std::make_shared<keychain::MemoryKeychain>();
    // As in the program: the scheduler is running too (here without a sync root).
    app::start_scheduler(ctx.app);
    const commands::Dispatcher dispatcher(ctx);
    const nlohmann::json listing = {{"path", zone}};

    std::vector<double> idle;
    for (int i = 0; i < runs; ++i) {
        const auto sent = Clock::now();
        auto pending = call(dispatcher, "list_dir", listing);
        const auto took = answered_after(*pending, sent, limit);
        if (!took) {
            std::fprintf(stderr, "list_dir did not answer on an idle program\n");
            return 1;
        }
        idle.push_back(*took);
    }
    std::printf("idle_list_dir_seconds %.4f\n", median(idle));

    std::vector<std::shared_ptr<Pending>> long_ones;
    for (int i = 0; i < 5; ++i) {
        long_ones.push_back(call(dispatcher, "connect_with_browser", nlohmann::json::object()));
        long_ones.push_back(
            call(dispatcher, "download_file", {{"path", fmt::format("{}/lent {}.bin", zone, i)}}));
    }
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline &&
           (opener->urls() < 5 || started_downloads(ctx.app.dirs.downloads) < 5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("pairings_waiting %d\n", opener->urls());
    std::printf("downloads_running %d\n", started_downloads(ctx.app.dirs.downloads));

    std::vector<double> busy;
    std::optional<double> missing;
    for (int i = 0; i < runs; ++i) {
        const auto sent = Clock::now();
        auto pending = call(dispatcher, "list_dir", listing);
        const auto took = answered_after(*pending, sent, limit);
        if (!took) {
            busy.clear();
            break;
        }
        busy.push_back(*took);
    }
    std::printf("busy_list_dir_seconds %s\n",
                shown(busy.empty() ? missing : std::optional<double>(median(busy))).c_str());
    int ended = 0;
    for (const auto& pending : long_ones) {
        std::lock_guard lock(pending->mutex);
        ended += pending->reply ? 1 : 0;
    }
    std::printf("long_commands_answered %d\n", ended);
    std::printf("process_threads %d\n", process_threads());
    std::fflush(stdout);
    // The long commands would hold the runtime's end for minutes: the figures are out.
    std::_Exit(0);
}
