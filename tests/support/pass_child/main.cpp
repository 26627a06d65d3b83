// One sync pass of the real engine in a process of its own, so that a test can kill it at any
// moment as a user's crash or power cut would. Each activity is written to standard output as
// one line, as soon as it happens, so that the test can choose the moment of the kill; the
// outcome's counts end the output.
//
//   vantorel_pass_child URL USER PASSWORD ZONE LOCAL_FOLDER RECORD_FILE
//
// Exits 0 when the pass ended without error, 1 otherwise (the error on standard error).

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "support/pass_setup.hpp"
#include "sync/events.hpp"

namespace {

class LineEvents final : public vantorel::sync::SyncEvents {
  public:
    void activity(vantorel::sync::Activity) override {
        // Unbuffered: the line must be out before the next step begins.
        static constexpr char kLine[] = "activity\n";
        (void)::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    }
    void progress(vantorel::sync::Progress) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], vantorel::test::kPassArguments);
        return 2;
    }
    vantorel::test::quiet_log();
    auto ctx = vantorel::test::pass_from_arguments(argv, "enfant");
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().message().c_str());
        return 1;
    }
    ctx->events = std::make_shared<LineEvents>();
    auto outcome = vantorel::sync::sync_pass(*ctx);
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
        return 1;
    }
    std::printf("downloaded %llu uploaded %llu\n",
                static_cast<unsigned long long>(outcome->downloaded),
                static_cast<unsigned long long>(outcome->uploaded));
    return 0;
}
