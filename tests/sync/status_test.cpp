/*
 * Checks the sync status reporting as these tests expect it. SyncStatus and optional number fields
 * serialise to compact JSON with keys in a fixed order. summary turns a PassOutcome into a
 * one-line French text, and notification_for gives each notice kind a title and a body.
 * settle_failure_notice tracks a run of failed passes in a FailureNotice. The failure tests drive
 * one FailureNotice through successive calls with rising clock values in seconds, so each result
 * depends on the state the previous call left: the run's start time and whether its failure has
 * been notified.
 */
#include "sync/status.hpp"

#include <gtest/gtest.h>

namespace vantorel::sync {
namespace {

// A default SyncStatus has phase disabled and both optionals empty. Absent values must appear as
// null rather than be dropped, and the largest uint64 must print as its full integer.
TEST(SyncStatus, JsonIsCompactWithKeysInOrderAndNullsForAbsentValues) {
    struct Case {
        SyncStatus status;
        std::string json;
    };
    // Builds a status field by field, so each case names its three values in key order.
    const auto status = [](SyncPhase phase, std::optional<std::string> message,
                           std::optional<std::uint64_t> last) {
        SyncStatus s;
        s.phase = phase;
        s.message = std::move(message);
        s.last_sync = last;
        return s;
    };
    // The last case checks that quotes and the newline in the message come out escaped in the JSON
    // text.
    const std::vector<Case> cases{
        {{}, R"({"phase":"disabled","message":null,"lastSync":null})"},
        {status(SyncPhase::Syncing, std::nullopt, 1700000000),
         R"({"phase":"syncing","message":null,"lastSync":1700000000})"},
        {status(SyncPhase::Idle, "À jour", 18446744073709551615ull),
         R"({"phase":"idle","message":"À jour","lastSync":18446744073709551615})"},
        {status(SyncPhase::Error, "Serveur \"injoignable\"\n", std::nullopt),
         R"({"phase":"error","message":"Serveur \"injoignable\"\n","lastSync":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.to_json().dump(), c.json);
    }
}

// The helper must add to an object that already has keys, after them, and must write 0 as a number
// rather than treat it as absent.
TEST(SyncStatus, OptionalNumberFieldFollowsTheMembersBeforeIt) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["path"] = "/a";
    write_opt_u64_field(object, "size", 0);
    write_opt_u64_field(object, "lastModified", std::nullopt);
    EXPECT_EQ(object.dump(), R"({"path":"/a","size":0,"lastModified":null})");
}

// Builds a PassOutcome from its counts in the order the summary reports them. Conflicts and
// left-out notes default to empty.
PassOutcome outcome(std::uint64_t down, std::uint64_t up, std::uint64_t moved,
                    std::uint64_t removed, std::uint64_t pushed,
                    std::vector<std::string> conflicts = {},
                    std::vector<std::string> left_out = {}) {
    PassOutcome o;
    o.left_out = std::move(left_out);
    o.downloaded = down;
    o.uploaded = up;
    o.moved = moved;
    o.removed = removed;
    o.pushed = pushed;
    o.conflicts = std::move(conflicts);
    return o;
}

// In the expected texts, removed and pushed add up to one suppression count. outcome(1, 3, 0, 1,
// 1) has 1 removed and 1 pushed, giving "2 suppressions", and (2, 1, 1, 0, 1) gives "1
// suppression". Zero counts are left out, the parts are joined by " · ", and only an outcome with
// nothing at all reads "À jour".
TEST(Summary, CountsInOrderWithSingularAndPluralNouns) {
    struct Case {
        PassOutcome outcome;
        std::string text;
    };
    const Case cases[] = {
        {outcome(0, 0, 0, 0, 0), "À jour"},
        {outcome(1, 3, 0, 1, 1), "1 fichier reçu · 3 fichiers envoyés · 2 suppressions"},
        {outcome(2, 1, 1, 0, 1),
         "2 fichiers reçus · 1 fichier envoyé · 1 fichier renommé · 1 suppression"},
        {outcome(0, 0, 4, 0, 0), "4 fichiers renommés"},
        {outcome(1, 0, 0, 0, 0, {"a (conflit).txt"}), "1 fichier reçu · 1 conflit"},
        {outcome(2, 0, 0, 0, 0, {"a", "b"}), "2 fichiers reçus · 2 conflits"},
        {outcome(0, 0, 0, 0, 0, {"a"}), "1 conflit"},
        // What was left out is said last, never "À jour": itself when it is one thing.
        {outcome(0, 0, 0, 0, 0, {}, {"Dossier X laissé de côté."}), "Dossier X laissé de côté."},
        {outcome(0, 1, 0, 0, 0, {}, {"Dossier X laissé de côté."}),
         "1 fichier envoyé · Dossier X laissé de côté."},
        {outcome(1, 0, 0, 0, 0, {"c"}, {"x", "y", "z"}),
         "1 fichier reçu · 1 conflit · 3 éléments laissés de côté"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(c.outcome), c.text);
    }
}

// A single conflict names the conflicted copy in the body, while several give only their count in
// the title and a general sentence. A failure's body is its message followed, on a new line, by a
// fixed reassurance.
TEST(Notices, TitlesAndBodies) {
    EXPECT_EQ(notification_for(ResumedNotice{}),
              (Notification{"La synchronisation a repris", "Le drive est de nouveau à jour."}));
    EXPECT_EQ(notification_for(FailedNotice{"Le serveur est injoignable."}),
              (Notification{"La synchronisation ne passe plus",
                            "Le serveur est injoignable.\nVos fichiers restent sur cette machine ; "
                            "rien n'est perdu."}));
    EXPECT_EQ(notification_for(ConflictsNotice{{"rapport (conflit poste 2026-01-02).pdf"}}),
              (Notification{"Conflit — rien n'a été perdu",
                            "Ce fichier a changé des deux côtés. Votre version est à côté, sous « "
                            "rapport (conflit poste 2026-01-02).pdf »."}));
    EXPECT_EQ(notification_for(ConflictsNotice{{"a", "b", "c"}}),
              (Notification{"3 conflits — rien n'a été perdu",
                            "Ces fichiers ont changé des deux côtés. Vos versions sont à côté "
                            "d'eux, renommées « (conflit …) »."}));
}

// A network failure starts a run whose start time is recorded without a notice. The FailedNotice,
// carrying the error's message, is due once 300 seconds have passed since that start: at start +
// 300, not at start + 299.
TEST(FailureNotice, NetworkFailuresAreNotifiedOnceAfterFiveMinutesThenResumed) {
    FailureNotice notice;
    const Result<PassOutcome> network = fail(AppError::network("connexion refusée"));
    const std::uint64_t start = 36000;  // 10:00:00

    EXPECT_TRUE(settle_failure_notice(notice, network, start).empty());
    EXPECT_EQ(notice, (FailureNotice{start, false}));
    for (std::uint64_t minute = 1; minute <= 4; ++minute) {
        EXPECT_TRUE(settle_failure_notice(notice, network, start + 60 * minute).empty());
    }
    EXPECT_TRUE(settle_failure_notice(notice, network, start + 299).empty());
    auto due = settle_failure_notice(notice, network, start + 300);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], PendingNotice(FailedNotice{network.error().message()}));
    EXPECT_EQ(notice, (FailureNotice{start, true}));
    // Once notified, further failures in the same run stay silent.
    EXPECT_TRUE(settle_failure_notice(notice, network, start + 360).empty());

    // The first success after a notified failure yields ResumedNotice and resets the state to its
    // default, so a second success yields nothing.
    auto resumed = settle_failure_notice(notice, PassOutcome{}, start + 420);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0], PendingNotice(ResumedNotice{}));
    EXPECT_EQ(notice, FailureNotice{});
    EXPECT_TRUE(settle_failure_notice(notice, PassOutcome{}, start + 480).empty());
}

// An unauthorized error skips the five-minute wait and carries a fixed sentence instead of the
// error's message. A second one in the same run is not repeated.
TEST(FailureNotice, UnauthorizedIsNotifiedAtOnceWithItsOwnSentence) {
    FailureNotice notice;
    auto due = settle_failure_notice(notice, fail(AppError::unauthorized()), 1000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], PendingNotice(FailedNotice{
                          "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez "
                          "ne part."}));
    EXPECT_TRUE(settle_failure_notice(notice, fail(AppError::unauthorized()), 1060).empty());
}

// The run started by the network failure at 1000 keeps that start when the unauthorized failure at
// 1010 notifies at once.
TEST(FailureNotice, UnauthorizedAfterEarlierFailuresKeepsTheRunsStart) {
    FailureNotice notice;
    settle_failure_notice(notice, fail(AppError::network("x")), 1000);
    auto due = settle_failure_notice(notice, fail(AppError::unauthorized()), 1010);
    EXPECT_EQ(due.size(), 1u);
    EXPECT_EQ(notice, (FailureNotice{1000, true}));
}

// A clock value of 100, before the recorded start of 5000, must not count as five minutes elapsed,
// so no notice is due and notified stays false.
TEST(FailureNotice, ClockSetBackIsNotYetDue) {
    FailureNotice notice{5000, false};
    EXPECT_TRUE(settle_failure_notice(notice, fail(AppError::network("x")), 100).empty());
    EXPECT_FALSE(notice.notified);
}

// A success that carries conflicts after a notified failure gives both notices, ResumedNotice
// first.
TEST(FailureNotice, ConflictsAreQueuedAfterResumed) {
    FailureNotice notice{1000, true};
    PassOutcome with_conflicts;
    with_conflicts.conflicts = {"a", "b"};
    auto due = settle_failure_notice(notice, with_conflicts, 2000);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0], PendingNotice(ResumedNotice{}));
    EXPECT_EQ(due[1], PendingNotice(ConflictsNotice{{"a", "b"}}));
}

}  // namespace
}  // namespace vantorel::sync
