/*
 * Exercises SecretServiceKeychain against a real Secret Service on the session bus, checking its
 * items both through the keychain's own calls and through the secret-tool command line, which must
 * see the same items. Small helpers run shell commands, quote their arguments and call the service
 * over D-Bus directly. Locking the collection, dropping its default alias or replacing the daemon
 * would disturb the shared keyring. So a visible test reruns this same binary in a private session
 * with a DISABLED_ filter and requires the child to report one passed test. The DISABLED_ tests
 * refuse to run unless VANTOREL_PRIVATE_KEYRING is set.
 */
#include "keychain/secret_service_keychain.hpp"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appconfig/app_config.hpp"
#include "support/desktop_session.hpp"

namespace vantorel::keychain {
namespace {

// Runs a shell command and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // The command runs through /bin/sh, so every argument built from data must go through
    // shell_quote first.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::array<char, 4096> buffer{};
    size_t n;
    // Reads to end of file so the whole output is collected before pclose waits for the child.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    int status = ::pclose(pipe);
    // A child ended by a signal gives -1, as a popen failure does, so callers only need to compare
    // against 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Wraps text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Asks the bus daemon whether any connection owns org.freedesktop.secrets. An unreachable bus and
// a failed call both give false, and NameHasOwner does not activate the service, so a service that
// could be started but isn't running counts as absent.
bool secret_service_on_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    g_object_unref(bus);
    return owned;
}

// Calls a method of the Secret Service on the session bus; false on failure.
bool call_secrets(const char* path, const char* interface, const char* method, GVariant* args,
                  std::string* first_path = nullptr) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    // No reply type is given, so any reply shape is accepted; only first_path looks inside it.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        // A failed call is also recorded as a test failure with the method and the D-Bus message,
        // so a false return never passes unnoticed.
        ADD_FAILURE() << method << " : " << error->message;
        g_error_free(error);
        return false;
    }
    if (first_path != nullptr) {
        GVariant* child = g_variant_get_child_value(reply, 0);
        // Only an object path in the first reply slot is copied; otherwise *first_path keeps
        // whatever it held.
        if (g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH)) {
            *first_path = g_variant_get_string(child, nullptr);
        }
        g_variant_unref(child);
    }
    g_variant_unref(reply);
    return true;
}

// Reads which collection the "default" alias names. The result is empty when the call failed and
// "/" when the alias names no collection; PrivateKeyring::SetUp rejects both.
std::string default_collection_path() {
    std::string path;
    call_secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                 g_variant_new("(s)", "default"), &path);
    return path;
}

// The keyring tests talk to a real Secret Service, the throw-away one of the test session,
// never the user's own. Inside the session a missing keyring is a fault, so that it never
// passes for a working one.
class SecretServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VANTOREL_NEEDS_DESKTOP_SESSION("the tokens go to its unlocked keyring");
        ASSERT_TRUE(secret_service_on_bus()) << "no Secret Service on the session's bus";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        user_ = std::string(info->name()) + "-" + std::to_string(::getpid()) + "@example.org";
    }
    void TearDown() override {
        // user_ stays empty when SetUp stopped before naming it, and then nothing is deleted.
        // Otherwise both addresses are cleared even after a failed test, and the results are
        // ignored because a missing item is fine.
        if (!user_.empty()) {
            (void)keychain_.delete_token(owner());
            (void)keychain_.delete_token(elsewhere());
        }
    }
    TokenOwner owner() const { return {address_, user_}; }
    // The same user name on another drive.
    TokenOwner elsewhere() const { return {"https://autre.example/dav", user_}; }
    // Builds a secret-tool command matching the service and account attributes, plus the address
    // when one is given. With nullopt it matches items of this user at any address, or writes an
    // item without an address as older items were. For example, tool("lookup", std::nullopt) gives
    // secret-tool lookup service com.vantorel.drive account 'the-user'.
    std::string tool(const std::string& verb, const std::optional<std::string>& address) const {
        return "secret-tool " + verb + " service com.vantorel.drive account " + shell_quote(user_) +
               (address ? " address " + shell_quote(*address) : std::string());
    }

    SecretServiceKeychain keychain_{std::string(appconfig::kIdentifier)};
    std::string address_ = "https://dav.example/remote.php/dav";
    std::string user_;
};

TEST_F(SecretServiceTest, StoreReplaceLoadAndDelete) {
    ASSERT_TRUE(keychain_.store_token(owner(), "premier-jeton").has_value());
    auto first = keychain_.load_token(owner());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, std::optional<std::string>("premier-jeton"));

    // The second store, with spaces and a non-ASCII character, replaces the first and must come
    // back byte for byte.
    ASSERT_TRUE(keychain_.store_token(owner(), "second jeton é").has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("second jeton é"));

    ASSERT_TRUE(keychain_.delete_token(owner()).has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::nullopt);
}

TEST_F(SecretServiceTest, MissingItemIsNoneAndDeletingItSucceeds) {
    auto loaded = keychain_.load_token(owner());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_TRUE(keychain_.delete_token(owner()).has_value());
}

TEST_F(SecretServiceTest, UsersHaveSeparateItems) {
    const TokenOwner other{address_, "autre-" + user_};
    ASSERT_TRUE(keychain_.store_token(owner(), "a").has_value());
    ASSERT_TRUE(keychain_.store_token(other, "b").has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("a"));
    // Deleting another user's item at the same address must leave this user's item in place.
    ASSERT_TRUE(keychain_.delete_token(other).has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("a"));
}

// The same user name at another address is another account: its token is
// never this one's, and deleting one leaves the other.
TEST_F(SecretServiceTest, AddressesHaveSeparateItems) {
    ASSERT_TRUE(keychain_.store_token(owner(), "ici").has_value());
    // An item at one address must not answer for the same user at another address.
    EXPECT_EQ(keychain_.load_token(elsewhere()).value(), std::nullopt);
    ASSERT_TRUE(keychain_.store_token(elsewhere(), "ailleurs").has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("ici"));
    EXPECT_EQ(keychain_.load_token(elsewhere()).value(), std::optional<std::string>("ailleurs"));
    ASSERT_TRUE(keychain_.delete_token(elsewhere()).has_value());
    EXPECT_EQ(keychain_.load_token(elsewhere()).value(), std::nullopt);
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("ici"));
    // secret-tool matching on the address finds exactly this item's secret, so the program writes
    // the address attribute that the tool matches.
    auto [status, out] = run(tool("lookup", address_));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "ici");
}

// An item written before items named the address holds the user's token: it
// is read for that user, and replaced or deleted with the user's item.
TEST_F(SecretServiceTest, AnItemWithoutAddressIsStillTheUsers) {
    // Writes an item through secret-tool without an address attribute, like the items written
    // before items named an address.
    const auto write_old_item = [&] {
        auto [stored, ignored] =
            run("printf %s 'jeton-d-avant' | " + tool("store --label=t", std::nullopt));
        ASSERT_EQ(stored, 0);
    };
    write_old_item();
    // The address-less item is returned for the user at any address the keychain is asked about.
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("jeton-d-avant"));
    // Storing the token again leaves one item, which names the address.
    ASSERT_TRUE(keychain_.store_token(owner(), "jeton neuf").has_value());
    // Deleting at the other address must leave the item just stored for this address.
    ASSERT_TRUE(keychain_.delete_token(elsewhere()).has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("jeton neuf"));
    ASSERT_TRUE(keychain_.delete_token(owner()).has_value());
    // A lookup without the address matches any of this user's items, so a non-zero status means no
    // item of any address is left.
    EXPECT_NE(run(tool("lookup", std::nullopt)).first, 0);

    // Deleting the user's token takes the old item too.
    write_old_item();
    // This time there is no store in between: delete alone must remove the address-less item.
    ASSERT_TRUE(keychain_.delete_token(owner()).has_value());
    EXPECT_NE(run(tool("lookup", std::nullopt)).first, 0);
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::nullopt);
}

TEST_F(SecretServiceTest, EmptyUserIsRefusedByEveryOperation) {
    // Each of the three operations must refuse an empty user with this same message.
    const std::string text = "Attribute user is invalid: cannot be empty";
    const TokenOwner nobody{address_, ""};
    auto stored = keychain_.store_token(nobody, "x");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), AppError::keychain(text));
    auto loaded = keychain_.load_token(nobody);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), AppError::keychain(text));
    auto deleted = keychain_.delete_token(nobody);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), AppError::keychain(text));
}

TEST_F(SecretServiceTest, ItemIsSharedWithTheCommandLineTool) {
    ASSERT_TRUE(keychain_.store_token(owner(), "jeton-du-programme").has_value());
    // The program's item must be found both when the address is matched and when only service and
    // account are.
    for (const auto& address :
         {std::optional<std::string>(address_), std::optional<std::string>()}) {
        auto [status, out] = run(tool("lookup", address));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "jeton-du-programme");
    }

    // The tool stores with the same attributes as the program's item, which replaces that item
    // rather than adding a second one.
    auto [stored, ignored] =
        run("printf %s 'jeton-de-l-outil' | " + tool("store --label=t", address_));
    ASSERT_EQ(stored, 0);
    // The tool's item replaced the program's: one item, the tool's secret.
    EXPECT_EQ(keychain_.load_token(owner()).value(),
              std::optional<std::string>("jeton-de-l-outil"));
    ASSERT_TRUE(keychain_.delete_token(owner()).has_value());
    auto [after, nothing] = run(tool("lookup", std::nullopt));
    EXPECT_NE(after, 0);
    // After deletion no item matches, and secret-tool prints nothing.
    EXPECT_EQ(nothing, "");
}

TEST_F(SecretServiceTest, SecretThatIsNotUtf8IsAnError) {
    // printf writes raw bytes that do not form UTF-8 text, and loading must report that instead of
    // returning altered text.
    auto [stored, ignored] = run("printf '\\377\\376' | " + tool("store --label=t", address_));
    ASSERT_EQ(stored, 0);
    auto loaded = keychain_.load_token(owner());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), AppError::keychain("Data is not UTF-8 encoded"));
}

// Locking the collection would disturb the other tests sharing the keyring, so
// these run again in a throw-away session of their own, started here.
std::pair<int, std::string> run_in_private_session(const std::string& filter) {
    char self[4096];
    // readlink does not add a terminating NUL, so one byte is kept free and set at n. A result of
    // zero or less means the path is unknown.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return {-1, "readlink"};
    }
    self[n] = '\0';
    // VANTOREL_IN_TEST_SESSION is removed and VANTOREL_PRIVATE_KEYRING set for the child, which
    // the DISABLED_ tests demand. --gtest_also_run_disabled_tests with the filter runs just the
    // named test, and 2>&1 puts stderr into the captured output.
    std::string command = "env -u VANTOREL_IN_TEST_SESSION VANTOREL_PRIVATE_KEYRING=1 " +
                          shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/scripts/test-session") +
                          " " + shell_quote(self) +
                          " --gtest_also_run_disabled_tests --gtest_filter=" + shell_quote(filter) +
                          " 2>&1";
    return run(command);
}

TEST(SecretServiceShut, LockedCollectionIsAnErrorNotAMissingToken) {
    auto [status, out] = run_in_private_session("PrivateKeyring.DISABLED_Locked");
    EXPECT_EQ(status, 0) << out;
    // Exit status 0 alone is not enough: a filter matching no test also exits 0, so the summary
    // must name one passed test.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SecretServiceShut, MissingDefaultCollectionIsAnErrorNotAMissingToken) {
    auto [status, out] = run_in_private_session("PrivateKeyring.DISABLED_NoDefaultCollection");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SecretServiceShut, ANewOwnerOfTheServiceIsFollowed) {
    auto [status, out] = run_in_private_session("PrivateKeyring.DISABLED_Replaced");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A bus on which nothing provides the Secret Service (and nothing can be started).
TEST(SecretServiceShut, NoServiceOnTheBusIsAnAccessError) {
    char conf_template[] = "/tmp/vantorel-bus-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so conf_template then holds the real file name passed
    // to dbus-run-session.
    int fd = ::mkstemp(conf_template);
    ASSERT_GE(fd, 0);
    const std::string conf =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\">"
        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
        "<allow own=\"*\"/></policy></busconfig>\n";
    // A short write would leave an incomplete configuration, so it fails the test.
    ASSERT_EQ(::write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
    ::close(fd);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // dbus-run-session starts a private bus with that configuration, runs this binary inside it
    // and ends the bus when the binary exits.
    auto [status, out] = run("VANTOREL_PRIVATE_KEYRING=1 dbus-run-session --config-file=" +
                             shell_quote(conf_template) + " -- " + shell_quote(self) +
                             " --gtest_also_run_disabled_tests "
                             "--gtest_filter=NoSecretService.DISABLED_Unreachable 2>&1");
    ::unlink(conf_template);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(NoSecretService, DISABLED_Unreachable) {
    ASSERT_NE(std::getenv("VANTOREL_PRIVATE_KEYRING"), nullptr);
    // Confirms the private bus really lacks the service, so the errors below come from its
    // absence.
    ASSERT_FALSE(secret_service_on_bus());
    SecretServiceKeychain keychain{std::string(appconfig::kIdentifier)};
    // Every operation must fail with this access prefix, whatever text the bus adds after it.
    const std::string prefix = "Couldn't access platform secure storage: ";
    const TokenOwner anne{"https://dav.example", "anne@example.org"};
    auto loaded = keychain.load_token(anne);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), error::ErrorKind::Keychain);
    EXPECT_TRUE(loaded.error().text().starts_with(prefix)) << loaded.error().text();
    auto stored = keychain.store_token(anne, "jeton");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().text().starts_with(prefix)) << stored.error().text();
    auto deleted = keychain.delete_token(anne);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().text().starts_with(prefix)) << deleted.error().text();
}

// Run only by the two tests above, inside their own session.
class PrivateKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        // Refuses to run on the user's or the shared test keyring, since each test here breaks the
        // keyring it uses.
        ASSERT_NE(std::getenv("VANTOREL_PRIVATE_KEYRING"), nullptr)
            << "à lancer seulement dans une session privée";
        ASSERT_TRUE(secret_service_on_bus());
        collection_ = default_collection_path();
        // A real default collection is needed, one that is neither missing nor "/".
        ASSERT_FALSE(collection_.empty());
        ASSERT_NE(collection_, "/");
        // A working store and load before each test shows that the failure a test later sees comes
        // from its own change.
        ASSERT_TRUE(keychain_.store_token(owner(), "jeton").has_value());
        ASSERT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("jeton"));
    }

    TokenOwner owner() const { return {"https://dav.example", user_}; }

    SecretServiceKeychain keychain_{std::string(appconfig::kIdentifier)};
    std::string user_ = "anne@example.org";
    std::string collection_;
};

TEST_F(PrivateKeyring, DISABLED_Locked) {
    const char* objects[] = {collection_.c_str()};
    // Service.Lock takes an array of object paths; only the default collection is locked.
    ASSERT_TRUE(call_secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(@ao)", g_variant_new_objv(objects, 1))));
    auto loaded = keychain_.load_token(owner());
    // A locked collection must be an error, not a missing token. Otherwise the message shows what
    // the keychain returned.
    ASSERT_FALSE(loaded.has_value())
        << "a locked keyring answered: " << loaded.value().value_or("(none)");
    EXPECT_EQ(loaded.error().kind(), error::ErrorKind::Keychain);
    // The error must also be recognized as a locked keyring, not just as a keychain error.
    EXPECT_TRUE(is_locked_failure(loaded.error())) << loaded.error().text();
    auto stored = keychain_.store_token(owner(), "autre");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), error::ErrorKind::Keychain);
    auto deleted = keychain_.delete_token(owner());
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind(), error::ErrorKind::Keychain);
}

// The unique name that owns the Secret Service's name now, empty when none does.
std::string service_owner() {
    // Errors are not collected, so any failure just yields an empty name.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return "";
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::string owner;
    if (reply != nullptr) {
        const char* name = nullptr;
        // "&s" borrows the string from the reply, so it is copied into owner before the reply is
        // released.
        g_variant_get(reply, "(&s)", &name);
        owner = name;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owner;
}

// The daemon that took the name over is this test's to end.
struct DaemonOf {
    ~DaemonOf() {
        // A pid of 0 is skipped, because kill(0, ...) would signal the whole process group, test
        // runner included.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    pid_t pid = 0;
};

// A keyring daemon that replaces the running one (a desktop restarting it) takes
// the same name with a new owner: the keychain follows it, while the program
// keeps running.
TEST_F(PrivateKeyring, DISABLED_Replaced) {
    const std::string first = service_owner();
    ASSERT_FALSE(first.empty());
    const char* objects[] = {collection_.c_str()};
    // Locking first makes the old daemon refuse the load, so a later successful load must come
    // from the new daemon.
    ASSERT_TRUE(call_secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(@ao)", g_variant_new_objv(objects, 1))));
    ASSERT_FALSE(keychain_.load_token(owner()).has_value());

    // --replace makes the new daemon take over the service name, and --unlock reads the password
    // from the piped input.
    auto [started, printed] =
        run("printf %s vantorel-test | gnome-keyring-daemon --replace --unlock "
            "--components=secrets 2>&1");
    ASSERT_EQ(started, 0) << printed;
    std::string second;
    // Polls every 50 ms, at most 400 times (about 20 seconds), until the name has an owner other
    // than the first.
    for (int tries = 0; tries < 400 && (second.empty() || second == first); ++tries) {
        ::usleep(50 * 1000);
        second = service_owner();
    }
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first) << "the new daemon never took the name";
    DaemonOf daemon;
    // Asks the bus for the process of the name's current owner, and sed keeps the digits after
    // "uint32 ".
    auto [found, pid] =
        run("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
            "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | "
            "sed -E 's/.*uint32 ([0-9]+).*/\\1/'");
    ASSERT_EQ(found, 0);
    // atoi gives 0 for output it cannot read, which leaves DaemonOf without anything to end.
    daemon.pid = static_cast<pid_t>(std::atoi(pid.c_str()));

    // The same keychain object, made before the replacement, must now reach the new owner, find
    // the token from SetUp, and store and delete through it.
    auto loaded = keychain_.load_token(owner());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, std::optional<std::string>("jeton"));
    ASSERT_TRUE(keychain_.store_token(owner(), "jeton neuf").has_value());
    EXPECT_EQ(keychain_.load_token(owner()).value(), std::optional<std::string>("jeton neuf"));
    EXPECT_TRUE(keychain_.delete_token(owner()).has_value());
}

TEST_F(PrivateKeyring, DISABLED_NoDefaultCollection) {
    // SetAlias with "/" removes the default alias, so the service has no default collection.
    ASSERT_TRUE(call_secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                             "SetAlias", g_variant_new("(so)", "default", "/")));
    auto loaded = keychain_.load_token({"https://dav.example", "personne@example.org"});
    ASSERT_FALSE(loaded.has_value());
    // That state must be a specific access error, not a missing token.
    EXPECT_EQ(loaded.error(),
              AppError::keychain("Couldn't access platform secure storage: the keyring has no "
                                 "default collection"));
}

}  // namespace
}  // namespace vantorel::keychain
