#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "sync/pass.hpp"

namespace vantorel::sync {

enum class SyncPhase : std::uint8_t { Disabled, Idle, Syncing, Error };

// "disabled", "idle", "syncing", "error".
std::string_view phase_text(SyncPhase phase) noexcept;

inline constexpr std::string_view kStatusEvent = "sync:status";

// The status the program shows: what the engine is doing or last did.
struct SyncStatus {
    SyncPhase phase = SyncPhase::Disabled;
    // The summary after a successful pass, the error's text after a failed one.
    std::optional<std::string> message;
    // now_secs() at the end of the last successful pass.
    std::optional<std::uint64_t> last_sync;

    // {"phase","message","lastSync"} in that order, absent values as null.
    nlohmann::ordered_json to_json() const;

    bool operator==(const SyncStatus&) const = default;
};

// Adds `key` to `object` after its present members: the number, or null.
void write_opt_u64_field(nlohmann::ordered_json& object, std::string_view key,
                         std::optional<std::uint64_t> value);

// The state of the notification for a sync that keeps failing.
struct FailureNotice {
    // When the current run of consecutive failed passes began; none while the
    // last pass succeeded.
    std::optional<std::uint64_t> since;
    // Whether that run of failures has already been notified.
    bool notified = false;

    bool operator==(const FailureNotice&) const = default;
};

// Seconds of consecutive failures before they are notified (Unauthorized is
// notified at once).
inline constexpr std::int64_t kFailureNoticeDelay = 300;

struct ConflictsNotice {
    std::vector<std::string> names;
    bool operator==(const ConflictsNotice&) const = default;
};
struct FailedNotice {
    std::string text;
    bool operator==(const FailedNotice&) const = default;
};
struct ResumedNotice {
    bool operator==(const ResumedNotice&) const = default;
};

// A notification that one run queues and shows at its end.
using PendingNotice = std::variant<ConflictsNotice, FailedNotice, ResumedNotice>;

struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
};

Notification notification_for(const PendingNotice& notice);

// Brings the failure notice up to date with the end of one pass at `now` and
// answers the notices that the pass queues, in the order to show them.
std::vector<PendingNotice> settle_failure_notice(FailureNotice& notice,
                                                 const Result<PassOutcome>& result,
                                                 std::uint64_t now);

// "1 fichier reçu · 3 fichiers envoyés · 2 suppressions", then what was left
// out (the sentence itself when it is one thing), or "À jour".
std::string summary(const PassOutcome& outcome);

}  // namespace vantorel::sync
