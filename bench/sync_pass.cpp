// Runs one sync pass of a local folder against a zone of a WebDAV server and reports how long
// it took and what it did. The client's log lines (one per request) go to standard output so
// that the caller can count the requests; the figures go to standard error. Run it again on
// the same folder and record to time a pass with nothing to do.
//
// With "again", a first pass runs untimed and the figures are those of a second pass in the
// same process: the program's periodic pass, whose process, client and record are already
// open and whose record pages are already read.
//
//   bench_sync_pass URL USER PASSWORD ZONE LOCAL_FOLDER RECORD_FILE [again]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "support/pass_setup.hpp"
#include "sync/events.hpp"

namespace {

class CountingEvents final : public vantorel::sync::SyncEvents {
  public:
    void activity(vantorel::sync::Activity) override { ++activities; }
    void progress(vantorel::sync::Progress) override { ++progress_events; }

    std::atomic<unsigned long long> activities{0};
    std::atomic<unsigned long long> progress_events{0};
};

}  // namespace

int main(int argc, char** argv) {
    const bool again = argc == 8 && std::string_view(argv[7]) == "again";
    if (argc != 7 && !again) {
        std::fprintf(stderr, "usage: %s %s [again]\n", argv[0], vantorel::test::kPassArguments);
        return 2;
    }
    auto ctx = vantorel::test::pass_from_arguments(argv, "banc");
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().message().c_str());
        return 1;
    }
    auto events = std::make_shared<CountingEvents>();
    ctx->events = events;

    if (again) {
        if (auto first = vantorel::sync::sync_pass(*ctx); !first) {
            std::fprintf(stderr, "%s\n", first.error().message().c_str());
            return 1;
        }
        events->activities = 0;
    }
    const auto started = std::chrono::steady_clock::now();
    auto outcome = vantorel::sync::sync_pass(*ctx);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
        return 1;
    }
    std::fprintf(stderr, "seconds %.4f\n", seconds);
    std::fprintf(stderr, "downloaded %llu\n", static_cast<unsigned long long>(outcome->downloaded));
    std::fprintf(stderr, "uploaded %llu\n", static_cast<unsigned long long>(outcome->uploaded));
    std::fprintf(stderr, "activities %llu\n", events->activities.load());
    return 0;
}
