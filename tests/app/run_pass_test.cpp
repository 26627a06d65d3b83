// Runs of the real pass against a real WebDAV server: statuses, events,
// notifications and the record, as the window would see them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/run.hpp"
#include "state/state_db.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "webdav/client.hpp"

namespace vantorel::app {
namespace {

namespace fs = std::filesystem;
using sync::FailureNotice;
using sync::SyncPhase;
using sync::SyncStatus;
using test::Sent;
using test::WebDavServer;

// Replaces the whole file in binary mode, so tests can compare exact bytes.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads the file whole, in binary mode, for exact comparisons.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A loopback URL on which nothing listens: requests fail with Network.
std::string closed_url() {
    // Binding with port 0 lets the system pick an unused port, which getsockname() reads back;
    // closing the socket then leaves that port with no listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Expected notification texts; the body of a network failure notification is its status message
// followed by the same last sentence as kUnauthorizedBody.
const std::string kFailedTitle = "La synchronisation ne passe plus";
const std::string kUnauthorizedBody =
    "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.\nVos fichiers "
    "restent sur cette machine ; rien n'est perdu.";
const std::pair<std::string, std::string> kResumed{"La synchronisation a repris",
                                                   "Le drive est de nouveau à jour."};

// Each test gets a served directory with a "Mon Drive" zone, an Apache-kind WebDAV server on it
// with fixed credentials, an empty local sync root, and an app whose client is already connected
// with the right token.
class RunWithServer : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(zone_dir());
        server_ = std::make_unique<WebDavServer>(WebDavServer::Kind::Apache, served_.path(),
                                                 "alice", "jeton");
        auto settings = config::Settings::defaults();
        settings.webdav_url = server_->url();
        settings.username = "alice";
        settings.sync_root = local_.path();
        settings.sync_zone = "/Mon Drive";
        settings.device_name = "poste";
        settings.notifications = true;
        fixture_ = std::make_unique<test::AppFixture>(settings);
        connect("jeton");
    }

    // Replaces the client held in the state; an empty url means the test server, and another token
    // or url lets a test make the next passes fail.
    void connect(const std::string& token, const std::string& url = "") {
        auto client =
            webdav::WebDavClient::create(url.empty() ? server_->url() : url, "alice", token);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(state().client_slot().with([&](auto& slot) { slot = *client; }));
    }

    void set_notifications(bool on) {
        ASSERT_TRUE(
            state().settings_slot().with([&](config::Settings& s) { s.notifications = on; }));
    }

    // The zone is a folder of the served directory, matching sync_zone "/Mon Drive".
    fs::path zone_dir() const { return served_.path() / "Mon Drive"; }
    AppState& state() { return fixture_->state(); }
    test::Timeline& timeline() { return fixture_->timeline(); }
    const AppHandle& app() { return fixture_->app(); }

    // The status held in the state, as opposed to last_status_event(), which reads what was sent
    // to the window.
    SyncStatus last_status() { return current_status(state()).value(); }

    test::TempDir served_;
    test::TempDir local_;
    std::unique_ptr<WebDavServer> server_;
    std::unique_ptr<test::AppFixture> fixture_;
};

// One file on each side with no record: the first event is the syncing status, the last the idle
// status, and everything between them is something else. The summary counts one received and one
// sent file, and lastSync is the time fixed by set_now().
TEST_F(RunWithServer, SuccessfulRunPublishesSyncingThenActivitiesThenIdleWithSummary) {
    write_file(zone_dir() / "a.txt", "du serveur");
    write_file(local_.path() / "b.txt", "d'ici");
    std::vector<std::pair<std::string, bool>> running_at;  // phase, sync_running
    timeline().on_event = [&](const Sent& sent) {
        if (sent.name == "sync:status") {
            // sync_running is read as each status goes out, to see when the run flag is released
            // relative to the status.
            running_at.emplace_back(sent.payload.at("phase"), state().sync_running().load());
        }
    };
    fixture_->set_now(1'800'000'000);

    run_sync(app());

    const auto sent = timeline().all();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent.front().describe(),
              R"(event sync:status {"phase":"syncing","message":null,"lastSync":null})");
    EXPECT_EQ(
        sent.back().describe(),
        "event sync:status "
        R"({"phase":"idle","message":"1 fichier reçu · 1 fichier envoyé","lastSync":1800000000})");
    std::vector<std::string> activities;
    // Sorting makes the check hold whichever of the two transfers is reported first.
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
        ASSERT_NE(sent[i].name, "sync:status") << sent[i].describe();
        if (sent[i].name == "sync:activity") {
            activities.push_back(sent[i].payload.at("kind").get<std::string>() + " " +
                                 sent[i].payload.at("path").get<std::string>());
        }
    }
    std::sort(activities.begin(), activities.end());
    EXPECT_EQ(activities, (std::vector<std::string>{"downloaded /Mon Drive/a.txt",
                                                    "uploaded /Mon Drive/b.txt"}));
    // The pass is released before the final status goes out.
    EXPECT_EQ(running_at,
              (std::vector<std::pair<std::string, bool>>{{"syncing", true}, {"idle", false}}));
    // A pass that succeeds with no earlier failure sends no notification.
    EXPECT_TRUE(timeline().notifications().empty());
    EXPECT_EQ(read_file(local_.path() / "a.txt"), "du serveur");
    EXPECT_EQ(read_file(zone_dir() / "b.txt"), "d'ici");
    EXPECT_EQ(last_status(),
              (SyncStatus{SyncPhase::Idle, "1 fichier reçu · 1 fichier envoyé", 1'800'000'000}));
}

// Thirty server files of 1 to 30 bytes; the names are padded to two digits, so expected is in name
// order, which is the order the activities must arrive in.
TEST_F(RunWithServer, EveryFinishedFileReachesTheWindowsOnceInOrderBeforeTheFinalStatus) {
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string name = fmt::format("f{:02}.txt", i);
        write_file(zone_dir() / name, std::string(static_cast<std::size_t>(i) + 1, 'x'));
        expected.push_back("/Mon Drive/" + name);
    }

    run_sync(app());

    const auto sent = timeline().all();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().payload.at("phase"), "syncing");
    EXPECT_EQ(sent.back().payload.at("phase"), "idle") << sent.back().describe();
    std::vector<std::string> downloaded;
    // Between the first and the last status, only activity and progress events may appear.
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
        ASSERT_NE(sent[i].name, "sync:status") << sent[i].describe();
        if (sent[i].name == "sync:activity") {
            EXPECT_EQ(sent[i].payload.at("kind"), "downloaded");
            downloaded.push_back(sent[i].payload.at("path"));
        } else {
            // A progress that crosses is never one of a file already reported as finished.
            ASSERT_EQ(sent[i].name, "sync:progress");
            const std::string path = "/Mon Drive/" + sent[i].payload.at("name").get<std::string>();
            EXPECT_EQ(std::ranges::count(downloaded, path), 0) << sent[i].describe();
        }
    }
    EXPECT_EQ(downloaded, expected);
}

// c.txt differs on both sides with nothing recorded: the server version takes the name c.txt and
// the local one is kept under another name, found here as the only other file in the local root.
TEST_F(RunWithServer, ConflictIsNotifiedAfterTheFinalStatusUnderItsCopyName) {
    write_file(zone_dir() / "c.txt", "version du serveur");
    write_file(local_.path() / "c.txt", "version locale");

    run_sync(app());

    EXPECT_EQ(last_status().message, "1 fichier reçu · 1 conflit");
    const auto sent = timeline().all();
    ASSERT_FALSE(sent.empty());
    // The notification is the very last event, right after the idle status.
    ASSERT_EQ(sent.back().kind, Sent::Kind::Notification);
    EXPECT_EQ(sent[sent.size() - 2].payload.at("phase"), "idle");
    std::string copy;
    for (const auto& entry : fs::directory_iterator(local_.path())) {
        if (entry.path().filename() != "c.txt") {
            copy = entry.path().filename().string();
        }
    }
    ASSERT_NE(copy, "");
    EXPECT_EQ(read_file(local_.path() / copy), "version locale");
    EXPECT_EQ(timeline().notifications(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Conflit — rien n'a été perdu",
                   "Ce fichier a changé des deux côtés. Votre version est à côté, sous « " + copy +
                       " »."}}));
}

// on_event runs inside the pass at its first activity; nested keeps the events sent by the inner
// calls from running this body again.
TEST_F(RunWithServer, RunDuringARunReturnsAtOnceAndRunsAsSoonAsThatRunEnds) {
    write_file(zone_dir() / "a.txt", "x");
    std::atomic<int> nested{0};
    timeline().on_event = [&](const Sent& sent) {
        if (sent.name != "sync:activity" || nested++ > 0) {
            return;
        }
        const auto before = timeline().all().size();
        // Another trigger while the pass runs: no pass and no status now.
        run_sync(app());
        EXPECT_EQ(timeline().all().size(), before);
        // A disconnect meanwhile: the next trigger finds no client and says so
        // at once, even though a pass is running.
        ASSERT_TRUE(state().client_slot().with([](auto& slot) { slot.reset(); }));
        run_sync(app());
        EXPECT_TRUE(state().sync_running().load());
    };

    // Phases in order: syncing for the pass, disabled for the trigger that found no client, idle
    // for the pass's own result, and disabled again for the run asked for meanwhile.
    run_sync(app());

    // The pass ends with its own result, published after the disabled status;
    // then the run asked for meanwhile runs, and finds no client.
    EXPECT_EQ(timeline().phases(),
              (std::vector<std::string>{"syncing", "disabled", "idle", "disabled"}));
    EXPECT_FALSE(state().sync_running().load());
    EXPECT_EQ(read_file(local_.path() / "a.txt"), "x");
}

// Seven passes a minute apart against a closed port: each fails without a last sync time, and the
// failure notification appears only once failures have lasted five minutes (300 seconds after the
// first) and is not repeated at minute 6. The notice keeps the time of the first failure and that
// it was notified.
TEST_F(RunWithServer, NetworkFailuresAreNotifiedOnceAfterFiveMinutesAndRecoveryAfterwards) {
    connect("jeton", closed_url());
    const std::uint64_t start = 1'800'000'000;
    for (std::uint64_t minute = 0; minute <= 6; ++minute) {
        fixture_->set_now(start + 60 * minute);
        run_sync(app());
        const auto status = last_status();
        EXPECT_EQ(status.phase, SyncPhase::Error);
        EXPECT_EQ(status.last_sync, std::nullopt);
        const auto expected_count = minute >= 5 ? 1u : 0u;
        EXPECT_EQ(timeline().notifications().size(), expected_count) << "minute " << minute;
    }
    const auto message = last_status().message.value();
    EXPECT_EQ(message.rfind("Réseau indisponible", 0), 0u) << message;
    EXPECT_EQ(
        timeline().notifications().at(0),
        std::make_pair(kFailedTitle,
                       message + "\nVos fichiers restent sur cette machine ; rien n'est perdu."));
    EXPECT_EQ(state().failure_notice_slot().copy().value(), (FailureNotice{start, true}));

    // Back on the real server at start + 420, the pass is idle and "À jour", a resumed
    // notification follows the failure one, and the notice returns to its default.
    connect("jeton");
    fixture_->set_now(start + 420);
    run_sync(app());
    EXPECT_EQ(last_status(), (SyncStatus{SyncPhase::Idle, "À jour", start + 420}));
    ASSERT_EQ(timeline().notifications().size(), 2u);
    EXPECT_EQ(timeline().notifications().back(), kResumed);
    EXPECT_EQ(state().failure_notice_slot().copy().value(), FailureNotice{});
}

// Unlike network failures, a refused token is notified at the first failed pass, with its own
// body; a second failing pass adds none.
TEST_F(RunWithServer, RefusedTokenIsNotifiedAtTheFirstFailureWithItsOwnSentence) {
    connect("mauvais jeton");
    run_sync(app());
    EXPECT_EQ(last_status(),
              (SyncStatus{SyncPhase::Error, AppError::unauthorized().message(), std::nullopt}));
    EXPECT_EQ(
        timeline().notifications(),
        (std::vector<std::pair<std::string, std::string>>{{kFailedTitle, kUnauthorizedBody}}));
    run_sync(app());
    EXPECT_EQ(timeline().notifications().size(), 1u);
    // The account stays connected; later passes keep trying.
    EXPECT_TRUE(state().client().has_value());
}

// With notifications off the notice is still marked as notified, so no failure notification
// catches up once they are back on; recovery then shows only the resumed notification.
TEST_F(RunWithServer, WithNotificationsOffTheNoticeStillAdvancesAndResumedShowsAlone) {
    set_notifications(false);
    connect("mauvais jeton");
    run_sync(app());
    EXPECT_TRUE(timeline().notifications().empty());
    EXPECT_TRUE(state().failure_notice_slot().copy().value().notified);

    set_notifications(true);
    connect("jeton");
    run_sync(app());
    EXPECT_EQ(timeline().notifications(),
              (std::vector<std::pair<std::string, std::string>>{kResumed}));
}

// Pointing sync_root at a missing folder makes the second pass fail; last_sync keeps the first
// pass's time and the message names the folder.
TEST_F(RunWithServer, FailedPassKeepsTheLastSuccessfulTime) {
    fixture_->set_now(1'800'000'000);
    run_sync(app());
    ASSERT_EQ(last_status().last_sync, 1'800'000'000u);

    ASSERT_TRUE(state().settings_slot().with(
        [&](config::Settings& s) { s.sync_root = local_.path() / "disparu"; }));
    fixture_->set_now(1'800'000'060);
    run_sync(app());
    const auto status = last_status();
    EXPECT_EQ(status.phase, SyncPhase::Error);
    EXPECT_EQ(status.last_sync, 1'800'000'000u);
    EXPECT_NE(status.message.value_or("").find("disparu"), std::string::npos) << *status.message;
}

// The last status as the window received it, in its JSON form.
nlohmann::ordered_json last_status_event(const test::Timeline& timeline) {
    // payloads() gives the status payloads in the order sent; with none sent, a null JSON value
    // comes back.
    const auto statuses = timeline.payloads("sync:status");
    return statuses.empty() ? nlohmann::ordered_json() : statuses.back();
}

// A new user whose address or zone is wrong: nothing recorded, and a green "À jour" with no
// file would say that all is well.
TEST_F(RunWithServer, AZoneMissingOnAFirstSyncIsShownAsAnErrorNamingIt) {
    // The zone is removed from the server while a local file waits to go up: the pass must neither
    // create the zone nor upload, and reports an error with lastSync null.
    fs::remove_all(zone_dir());
    write_file(local_.path() / "notes.txt", "à envoyer");
    fixture_->set_now(1'800'000'000);
    run_sync(app());
    EXPECT_EQ(last_status_event(timeline()).dump(),
              nlohmann::ordered_json({{"phase", "error"},
                                      {"message",
                                       "Zone introuvable sur le drive : /Mon Drive. Rien n'est "
                                       "envoyé ni supprimé tant qu'elle n'est pas trouvée ; "
                                       "vérifiez l'adresse du serveur et la zone choisie."},
                                      {"lastSync", nullptr}})
                  .dump());
    EXPECT_FALSE(fs::exists(served_.path() / "Mon Drive"));
}

// A FIFO in the local root is not synced: the status stays idle, but its message names the FIFO
// after the counts instead of saying "À jour".
TEST_F(RunWithServer, AnItemLeftOutKeepsTheStatusFromSayingAllIsInOrder) {
    write_file(zone_dir() / "a.txt", "x");
    ASSERT_EQ(::mkfifo((local_.path() / "tube").c_str(), 0600), 0);
    fixture_->set_now(1'800'000'000);
    run_sync(app());
    EXPECT_EQ(last_status_event(timeline()).dump(),
              nlohmann::ordered_json(
                  {{"phase", "idle"},
                   {"message", "1 fichier reçu · Lien ou fichier spécial laissé de côté : " +
                                   (local_.path() / "tube").string() +
                                   ". Il reste sur cette machine, non synchronisé."},
                   {"lastSync", 1'800'000'000u}})
                  .dump());
    // once it is gone, and only then, the zone is in order
    fs::remove(local_.path() / "tube");
    // a.txt is already downloaded and recorded, so this pass moves nothing and only the FIFO's
    // absence changes the message.
    run_sync(app());
    EXPECT_EQ(last_status_event(timeline()).at("message"), "À jour");
}

// A setter that changes the zone while a pass runs: that pass stops without concluding, and
// the pass asked for meanwhile runs on the new zone as soon as it ends.
TEST_F(RunWithServer, AZoneChangedDuringARunIsSyncedRightAfterIt) {
    write_file(zone_dir() / "a.txt", "ancienne zone");
    fs::create_directories(served_.path() / "Autre");
    write_file(served_.path() / "Autre" / "b.txt", "nouvelle zone");
    timeline().on_event = [this, done = false](const Sent& sent) mutable {
        // done makes the zone change happen once, at the first syncing status; the run_sync() call
        // inside only asks for another pass, since one is running.
        if (done || sent.name != "sync:status" || sent.payload.at("phase") != "syncing") {
            return;
        }
        done = true;
        ASSERT_TRUE(state().with_settings_and_db([](config::Settings& s, state::StateDb& db) {
            s.sync_zone = "/Autre";
            return db.clear();
        }));
        run_sync(app());
    };
    run_sync(app());
    // The first pass stops with an error after the change, then the pass asked for runs on
    // "/Autre" and ends idle.
    EXPECT_EQ(timeline().phases(),
              (std::vector<std::string>{"syncing", "error", "syncing", "idle"}));
    EXPECT_EQ(read_file(local_.path() / "b.txt"), "nouvelle zone");
    EXPECT_FALSE(state().sync_running().load());
}

// Three downloads; `reset_at` names the event at which the record is emptied
// behind the pass's back, as a disconnect or a new folder or zone does.
class ResetRace : public RunWithServer {
  protected:
    // Three server files, each holding its own name, so the pass downloads three files.
    void SetUp() override {
        RunWithServer::SetUp();
        for (const char* name : {"un.txt", "deux.txt", "trois.txt"}) {
            write_file(zone_dir() / name, name);
        }
    }

    // Clears the record once, at the first event with that name and, when a phase is given, that
    // phase; later events leave it alone.
    void reset_on(const std::string& event, const std::string& phase = "") {
        timeline().on_event = [this, event, phase, done = false](const Sent& sent) mutable {
            if (done || sent.name != event ||
                (!phase.empty() && sent.payload.at("phase") != phase)) {
                return;
            }
            done = true;
            ASSERT_TRUE(state().db()->clear());
        };
    }

    // Every row of the record as it stands after the run.
    std::vector<state::StateEntry> rows() { return state().db()->load_all().value(); }
};

// Each of the three downloaded files leaves one row.
TEST_F(ResetRace, WithoutResetEveryStepIsRecorded) {
    run_sync(app());
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(ResetRace, ResetDuringThePassKeepsLaterRowsOutOfTheEmptiedRecord) {
    reset_on("sync:activity");
    run_sync(app());
    // Whatever the pass did after the reset, none of it reached the record.
    EXPECT_TRUE(rows().empty());
    // Whatever status closes the pass, it is not syncing, and the run flag is released.
    EXPECT_NE(last_status().phase, SyncPhase::Syncing);
    EXPECT_FALSE(state().sync_running().load());
}

TEST_F(ResetRace, ResetBeforeThePassStartsLeavesBothSidesAlone) {
    // The status "syncing" goes out after the run has read the record's
    // generation and the settings, and before the pass reads the record.
    reset_on("sync:status", "syncing");
    run_sync(app());
    EXPECT_TRUE(rows().empty());
    // Neither side is touched: un.txt was not downloaded.
    EXPECT_FALSE(fs::exists(local_.path() / "un.txt"));
    // Not a success: the pass did nothing that the settings now in place asked for.
    EXPECT_EQ(last_status().phase, SyncPhase::Error);
    EXPECT_EQ(last_status().message,
              "Réglages changés pendant la synchronisation : cette passe s'arrête sans rien "
              "conclure, la suivante repart des nouveaux réglages.");
}

}  // namespace
}  // namespace vantorel::app
