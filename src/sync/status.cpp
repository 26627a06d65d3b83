/*
 * Turns the engine's state into what the user sees: the status object sent as JSON, notification
 * texts and the one-line summary of a pass. At the end of each pass, `settle_failure_notice`
 * updates the shared `FailureNotice` and returns the notices to show. `notification_for` then
 * renders each one through the `NoticeText` visitor. `summary` supplies the status message after a
 * successful pass.
 */
#include "sync/status.hpp"

#include <fmt/format.h>

namespace vantorel::sync {

std::string_view phase_text(SyncPhase phase) noexcept {
    switch (phase) {
        case SyncPhase::Disabled:
            return "disabled";
        case SyncPhase::Idle:
            return "idle";
        case SyncPhase::Syncing:
            return "syncing";
        case SyncPhase::Error:
            return "error";
    }
    // Reached only for a value outside the four enumerators, which then reads as disabled.
    return "disabled";
}

nlohmann::ordered_json SyncStatus::to_json() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["phase"] = phase_text(phase);
    // An absent message is written as JSON null, not left out, so the object always has its three
    // keys in order.
    object["message"] = message ? nlohmann::ordered_json(*message) : nullptr;
    write_opt_u64_field(object, "lastSync", last_sync);
    return object;
}

void write_opt_u64_field(nlohmann::ordered_json& object, std::string_view key,
                         std::optional<std::uint64_t> value) {
    // `ordered_json` keeps insertion order, so a new key lands after the members already present.
    object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nullptr;
}

namespace {

constexpr std::string_view kUnauthorizedNotice =
    "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";

// One call operator for each alternative of `PendingNotice`, as `std::visit` requires. A single
// conflict names its copy; several give only their count.
struct NoticeText {
    Notification operator()(const ResumedNotice&) const {
        return {"La synchronisation a repris", "Le drive est de nouveau à jour."};
    }
    Notification operator()(const FailedNotice& failed) const {
        return {"La synchronisation ne passe plus",
                fmt::format("{}\nVos fichiers restent sur cette machine ; rien n'est perdu.",
                            failed.text)};
    }
    Notification operator()(const ConflictsNotice& conflicts) const {
        if (conflicts.names.size() == 1) {
            return {"Conflit — rien n'a été perdu",
                    fmt::format("Ce fichier a changé des deux côtés. Votre version est à côté, "
                                "sous « {} ».",
                                conflicts.names.front())};
        }
        return {fmt::format("{} conflits — rien n'a été perdu", conflicts.names.size()),
                "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, "
                "renommées « (conflit …) »."};
    }
};

}  // namespace

Notification notification_for(const PendingNotice& notice) {
    return std::visit(NoticeText{}, notice);
}

// On success, a resumed notice is queued only if the failure run had been notified, and conflicts
// follow it. On failure, `since` marks the first failure and a notified run queues nothing more.
// Example: first failure at 1000 sets `since` to 1000 and waits; a failure at 1300 has waited 300,
// which is due, and queues the error's text once.
std::vector<PendingNotice> settle_failure_notice(FailureNotice& notice,
                                                 const Result<PassOutcome>& result,
                                                 std::uint64_t now) {
    std::vector<PendingNotice> queued;
    if (result) {
        if (notice.notified) {
            queued.emplace_back(ResumedNotice{});
        }
        notice.notified = false;
        notice.since.reset();
        if (!result->conflicts.empty()) {
            queued.emplace_back(ConflictsNotice{result->conflicts});
        }
        return queued;
    }
    if (!notice.since) {
        notice.since = now;
    }
    if (notice.notified) {
        return queued;
    }
    const AppError& error = result.error();
    const bool unauthorized = error.kind() == error::ErrorKind::Unauthorized;
    // A clock set back during a run of failures gives a negative difference,
    // which is simply not yet due.
    const auto waited = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*notice.since);
    // Unauthorized skips the delay, and its text is the fixed reconnect notice rather than the
    // error's message.
    if (unauthorized || waited >= kFailureNoticeDelay) {
        notice.notified = true;
        queued.emplace_back(
            FailedNotice{unauthorized ? std::string(kUnauthorizedNotice) : error.message()});
    }
    return queued;
}

namespace {

// Zero counts add nothing, and " · " goes only between parts, never before the first.
void add_count(std::string& out, std::uint64_t count, std::string_view singular,
               std::string_view plural) {
    if (count == 0) {
        return;
    }
    if (!out.empty()) {
        out += " · ";
    }
    out += fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace

std::string summary(const PassOutcome& outcome) {
    std::string out;
    add_count(out, outcome.downloaded, "fichier reçu", "fichiers reçus");
    add_count(out, outcome.uploaded, "fichier envoyé", "fichiers envoyés");
    add_count(out, outcome.moved, "fichier renommé", "fichiers renommés");
    // Local removals and pushed deletions share one count: 1 + 1 reads "2 suppressions".
    add_count(out, outcome.removed + outcome.pushed, "suppression", "suppressions");
    add_count(out, outcome.conflicts.size(), "conflit", "conflits");
    // A single left-out item is its own sentence, appended as is; two or more become a count.
    if (outcome.left_out.size() == 1) {
        if (!out.empty()) {
            out += " · ";
        }
        out += outcome.left_out.front();
    } else {
        add_count(out, outcome.left_out.size(), "élément laissé de côté",
                  "éléments laissés de côté");
    }
    return out.empty() ? std::string("À jour") : out;
}

}  // namespace vantorel::sync
