#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <numeric>
#include <thread>
#include <vector>

#include "appconfig/app_config.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"
#include "webdav/client.hpp"

namespace vantorel::updater {
namespace {

using test::read_bytes;
using test::write_bytes;

// Builds a deterministic payload and overwrites its first four bytes with the ELF magic, so the
// package starts like a Linux executable.
std::vector<std::uint8_t> make_package(std::size_t size) {
    std::vector<std::uint8_t> package(size);
    // The i / 251 term shifts the pattern every 251 bytes. For example, byte 251 is (1757 + 1) mod
    // 256 = 222, where 1757 mod 256 alone would give 221.
    for (std::size_t i = 0; i < size; ++i) {
        package[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    const char elf[] = {0x7f, 'E', 'L', 'F'};
    std::copy(std::begin(elf), std::end(elf), package.begin());
    return package;
}

// Records the events of one download, in order.
struct Recorder {
    // Holds the distinct event kinds in arrival order. A run of progress calls leaves one entry,
    // so a normal download records started, progress, finished.
    std::vector<std::string> order;
    // Holds the length handed to the started callback, which is nullopt when the server announced
    // none.
    std::optional<std::uint64_t> length;
    // Holds every progress chunk size, so tests can sum them with received() and check that more
    // than one chunk arrived.
    std::vector<std::size_t> chunks;

    // The lambdas fill DownloadEvents positionally and capture this, so the Recorder must outlive
    // any download using them.
    DownloadEvents events() {
        return {
            [this](std::optional<std::uint64_t> l) {
                order.push_back("started");
                length = l;
            },
            [this](std::size_t n) {
                // Only the first call of a consecutive run of progress calls appends an entry.
                if (order.empty() || order.back() != "progress") {
                    order.push_back("progress");
                }
                chunks.push_back(n);
            },
            [this] { order.push_back("finished"); },
        };
    }
    // The 0uz literal makes the accumulator std::size_t; a plain 0 would sum into int.
    std::size_t received() const { return std::accumulate(chunks.begin(), chunks.end(), 0uz); }
};

class UpdateServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = generate_key_pair();
        ASSERT_TRUE(made);
        keys = *made;
        // The signature covers exactly the bytes that /pkg and /chunked serve, so either download
        // verifies against keys.public_key.
        auto signature = sign(keys.secret_key, package);
        ASSERT_TRUE(signature);
        good_signature = *signature;

        // Sending the whole body at once gives the response a Content-Length, which is the length
        // the started event reports.
        server.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(package.begin(), package.end()),
                            "application/octet-stream");
        });
        server.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            // A content provider with no total length makes the response chunked, so the started
            // event receives nullopt.
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                    // httplib calls this with the running offset, and done() ends the stream once
                    // the whole package is sent. The 300000 bytes leave as 30 writes of 10000.
                    if (offset >= package.size()) {
                        sink.done();
                        return true;
                    }
                    std::size_t n = std::min<std::size_t>(10000, package.size() - offset);
                    sink.write(reinterpret_cast<const char*>(package.data()) + offset, n);
                    return true;
                });
        });
        // Redirects to /pkg, so a client that follows redirects gets the same package.
        server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/pkg");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("introuvable", "text/plain");
        });
        // A 204 with no body is what check reads as no update rather than as an error.
        server.Get("/nothing",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Records the User-Agent of each check so tests can compare it with the configured
        // version.
        server.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
            user_agent = req.get_header_value("User-Agent");
            res.set_content(manifest, "application/json");
        });
        // Port 0 semantics: httplib picks a free loopback port and returns a negative value on
        // failure.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        // listen_after_bind blocks, so it runs on its own thread. The polling loop keeps the first
        // request from racing server start-up.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        config.endpoint = url("/latest.json");
        config.pubkey = encode_public_key(keys.public_key);
        config.current_version = "0.2.0";
        // The program being replaced lives in the temporary folder, so installs never touch the
        // test binary.
        config.installed_program = dir.path() / "vantorel-drive";
        // The server speaks plain HTTP, which the transfer refuses unless this flag is set.
        config.transfer.allow_insecure_transport = true;
        // Mode 0750 is set so the install test can check that the replacement keeps the old file's
        // permission bits.
        write_bytes(config.installed_program, "old program");
        ::chmod(config.installed_program.c_str(), 0750);
        // The default manifest offers 0.3.0, which is newer than 0.2.0, so offered() finds an
        // update.
        set_manifest("0.3.0", url("/pkg"), good_signature);
    }
    // stop() makes listen_after_bind return, so join() cannot hang. joinable() covers a SetUp that
    // failed before the thread started.
    void TearDown() override {
        server.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
    void set_manifest(std::string_view version, std::string_view package_url,
                      std::string_view signature) {
        // Only a linux-x86_64 entry is published, carrying the package URL and its signature.
        nlohmann::json doc = {
            {"version", version},
            {"notes", "Nouvelle version"},
            {"pub_date", "2027-01-15T10:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}},
        };
        manifest = doc.dump();
    }
    // check yields an expected holding an optional. The first expectation checks for no error, the
    // second that an update was offered. Non-fatal checks are used because gtest's ASSERT macros
    // need a void function.
    Update offered() {
        auto update = check(config);
        EXPECT_TRUE(update);
        EXPECT_TRUE(*update);
        return **update;
    }

    test::TempDir dir;
    KeyPair keys;
    std::vector<std::uint8_t> package = make_package(300000);
    std::string good_signature;
    std::string manifest;
    std::string user_agent;
    httplib::Server server;
    int port = 0;
    std::thread thread;
    UpdaterConfig config;
};

// One version, the application configuration's: the one the page is told
// (the product information), the one in the User-Agent of the check, and the
// one the endpoint's release is compared with. A test build changes it there
// alone, as the next release of the end-to-end test does.
TEST_F(UpdateServer, TheConfigurationsVersionIsTheOneSentAndCompared) {
    // Builds the shipped application context. The default WebDAV user agent must equal the one
    // derived from it.
    auto shipped = appconfig::generate_context({});
    ASSERT_TRUE(shipped);
    EXPECT_EQ(webdav::ClientOptions{}.user_agent, appconfig::user_agent(*shipped));

    // Runs once with the shipped version and once with 7.4.1, showing that both the sent and the
    // compared version follow the context.
    for (const std::string& version :
         {shipped->product.version.to_string(), std::string("7.4.1")}) {
        auto context = shipped;
        context->product.version = *appconfig::SemanticVersion::parse(version);
        context->config.updater.endpoints = {url("/latest.json")};
        context->config.updater.pubkey = config.pubkey;
        auto made = config_from(*context);
        ASSERT_TRUE(made) << made.error().debug();
        made->transfer.allow_insecure_transport = true;
        EXPECT_EQ(made->current_version, version);

        set_manifest(version, url("/pkg"), good_signature);
        auto same = check(*made);
        ASSERT_TRUE(same) << same.error().debug();
        // The endpoint announces the running version, so check succeeds and offers nothing.
        EXPECT_FALSE(*same) << version;
        EXPECT_EQ(user_agent, "VantorelDrive/" + version);

        // Only minor is bumped, so 7.4.1 becomes 7.5.1, which is strictly newer.
        auto next = *appconfig::SemanticVersion::parse(version);
        next.minor += 1;
        set_manifest(next.to_string(), url("/pkg"), good_signature);
        auto newer = check(*made);
        ASSERT_TRUE(newer && *newer) << version;
        EXPECT_EQ((*newer)->version, next.to_string());
        EXPECT_EQ((*newer)->current_version, version);
    }
}

TEST_F(UpdateServer, DownloadReportsLengthChunksAndEnd) {
    Recorder rec;
    auto body = download(url("/pkg"), config.transfer, rec.events());
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, package);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"started", "progress", "finished"}));
    EXPECT_EQ(rec.length, std::optional<std::uint64_t>(package.size()));
    EXPECT_EQ(rec.received(), package.size());
    // The 300000-byte body must arrive over more than one progress callback.
    EXPECT_GT(rec.chunks.size(), 1u);
}

TEST_F(UpdateServer, DownloadWithoutAnnouncedLengthStartsWithNone) {
    Recorder rec;
    auto body = download(url("/chunked"), config.transfer, rec.events());
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, package);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"started", "progress", "finished"}));
    // The chunked route announces no length, so started receives nullopt while progress still sums
    // to the full size.
    EXPECT_EQ(rec.length, std::nullopt);
    EXPECT_EQ(rec.received(), package.size());
}

TEST_F(UpdateServer, DownloadFollowsRedirects) {
    auto body = download(url("/moved"), config.transfer);
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, package);
}

TEST_F(UpdateServer, ErrorStatusFailsWithoutEvents) {
    Recorder rec;
    auto body = download(url("/missing"), config.transfer, rec.events());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), AppError::http(404));
    // The 404 fails before started fires, so no event is recorded.
    EXPECT_TRUE(rec.order.empty());
}

TEST_F(UpdateServer, OversizedBodyIsAbandoned) {
    Recorder rec;
    TransferOptions small = config.transfer;
    // The 1000-byte limit is far below the 300000-byte package. The announced-length route and the
    // chunked route must both fail as Network errors.
    small.max_bytes = 1000;
    for (const char* path : {"/pkg", "/chunked"}) {
        auto body = download(url(path), small, rec.events());
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error().kind(), error::ErrorKind::Network) << path;
    }
}

TEST_F(UpdateServer, PlainHttpIsRefusedUnlessAllowed) {
    // Default TransferOptions leave insecure transport off, so plain http fails for both download
    // and check.
    TransferOptions strict;
    auto body = download(url("/pkg"), strict);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), error::ErrorKind::Network);
    UpdaterConfig strict_config = config;
    strict_config.transfer = strict;
    EXPECT_FALSE(check(strict_config));
}

TEST_F(UpdateServer, CheckOffersTheNewerRelease) {
    Update update = offered();
    EXPECT_EQ(update.version, "0.3.0");
    EXPECT_EQ(update.current_version, "0.2.0");
    EXPECT_EQ(update.url, url("/pkg"));
    EXPECT_EQ(user_agent, "VantorelDrive/0.2.0");

    set_manifest("0.2.0", url("/pkg"), good_signature);
    auto same = check(config);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    // A 204 answer is a success with no update.
    config.endpoint = url("/nothing");
    auto nothing = check(config);
    ASSERT_TRUE(nothing) << nothing.error().debug();
    EXPECT_FALSE(*nothing);

    // A 404 from the endpoint is an error carrying the status.
    config.endpoint = url("/missing");
    auto missing = check(config);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::http(404));
}

TEST_F(UpdateServer, SignedPackageReplacesTheProgram) {
    Update update = offered();
    Recorder rec;
    auto installed = download_and_install(config, update, rec.events());
    ASSERT_TRUE(installed) << installed.error().debug();
    EXPECT_EQ(read_bytes(config.installed_program), std::string(package.begin(), package.end()));
    struct stat st {};
    ASSERT_EQ(::stat(config.installed_program.c_str(), &st), 0);
    // The permission bits, masked with 07777, must still be the 0750 set in SetUp.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"started", "progress", "finished"}));
    EXPECT_EQ(rec.received(), package.size());
    // Nothing but the program is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(UpdateServer, BadSignaturesLeaveTheProgramUntouched) {
    auto tampered_package = package;
    // Flipping one bit gives bytes that the served package's signature no longer matches.
    tampered_package[1000] ^= 0x40;
    auto other = generate_key_pair();
    ASSERT_TRUE(other);
    auto foreign = sign(other->secret_key, package);
    ASSERT_TRUE(foreign);
    auto wrong = sign(keys.secret_key, tampered_package);
    ASSERT_TRUE(wrong);
    // Covers three refusals: a signature over other bytes, one by a foreign key, and a malformed
    // signature text.
    for (const std::string& signature : {*wrong, *foreign, std::string("AAAA")}) {
        Update update = offered();
        update.signature = signature;
        auto installed = download_and_install(config, update, {});
        ASSERT_FALSE(installed);
        EXPECT_EQ(read_bytes(config.installed_program), "old program");
        // The folder still holds only the program, so a refused install leaves no temporary file
        // behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST_F(UpdateServer, BrokenConfiguredKeyFailsBeforeDownloading) {
    Update update = offered();
    // The key is broken after check, and installation must reject it before any request, which is
    // why no events appear.
    config.pubkey = "broken";
    Recorder rec;
    auto installed = download_and_install(config, update, rec.events());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "clé publique de mise à jour invalide");
    EXPECT_TRUE(rec.order.empty());
    EXPECT_EQ(read_bytes(config.installed_program), "old program");
}

TEST(Install, RefusesAPackageThatIsNotAProgram) {
    test::TempDir dir;
    auto target = dir.path() / "vantorel-drive";
    write_bytes(target, "old");
    // Built from a C string literal, so tar ends at the first NUL and holds only the name.
    std::string tar = "vantorel-drive\0\0\0\0";
    auto result = install_program(
        target, std::span(reinterpret_cast<const std::uint8_t*>(tar.data()), tar.size()));
    ASSERT_FALSE(result);
    EXPECT_EQ(read_bytes(target), "old");
}

TEST(Install, ReplaceCreatesAMissingFileAndFailsCleanlyInAMissingFolder) {
    test::TempDir dir;
    std::string text = "contents";
    std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The target does not exist yet; replacing it creates it.
    ASSERT_TRUE(replace_file_atomically(dir.path() / "new", bytes));
    EXPECT_EQ(read_bytes(dir.path() / "new"), "contents");
    // A missing parent folder fails with ErrorKind::Other.
    auto missing = replace_file_atomically(dir.path() / "no" / "such", bytes);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), error::ErrorKind::Other);
}

TEST(Install, InstalledProgramIsTheRunningExecutable) {
    auto path = installed_program_path();
    ASSERT_TRUE(path);
    // installed_program_path resolves the running executable, which here is the test binary.
    EXPECT_EQ(path->filename(), "vantorel_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

}  // namespace
}  // namespace vantorel::updater
