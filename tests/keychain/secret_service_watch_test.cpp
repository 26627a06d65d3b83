/*
 * Tests SecretServiceWatch, whose callback runs once when the Secret Service is present or
 * appears, and once per lock or unlock of the collection. No main loop runs, so helpers iterate
 * the GLib main context to let the watch handle its signals. D-Bus helpers read the default
 * collection, lock it, and unlock it with the daemon's password method. Locking would disturb a
 * shared keyring, and the late-start case needs a bus without the service. So each visible test
 * reruns this binary on a private session or bus with a DISABLED_ filter and requires one passed
 * test.
 */
#include "keychain/secret_service_watch.hpp"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantorel::keychain {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

std::string self_path() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // When readlink fails, n is -1 and the result is an empty string.
    self[n > 0 ? n : 0] = '\0';
    return self;
}

// Runs `command` and returns its exit status, its output appended to `out`.
int run(const std::string& command, std::string& out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Iterates the main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Checks done before each step, so a condition that already holds returns at once.
    // g_main_context_iteration with FALSE dispatches what is pending without blocking, and the 5
    // ms sleep keeps the loop from spinning.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline counts a condition met by the final iteration.
    return done();
}

// Keeps dispatching for the whole time, so late or repeated signals arrive before calls are
// counted.
void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// Returns the reply for the caller to release, or nullptr after recording the D-Bus error as a
// test failure. The reply type is not checked.
GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        ADD_FAILURE() << method << " : " << error->message;
        g_error_free(error);
    }
    return reply;
}

std::string default_collection() {
    GVariant* reply = call(kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"));
    if (reply == nullptr) {
        return "";
    }
    const char* path = nullptr;
    // "&o" borrows the path from the reply, so it is copied before the reply is released.
    g_variant_get(reply, "(&o)", &path);
    std::string collection = path;
    g_variant_unref(reply);
    return collection;
}

bool lock(const std::string& collection) {
    const char* objects[] = {collection.c_str()};
    GVariant* reply = call(kServicePath, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(@ao)", g_variant_new_objv(objects, 1)));
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    return reply != nullptr;
}

// The daemon's own unlock with the password (no prompt); the secret travels in
// a session opened on the same connection.
bool unlock(const std::string& collection, const std::string& password) {
    // A "plain" session with empty input uses no encryption, so the secret's value is the password
    // bytes as they are.
    GVariant* opened = call(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened == nullptr) {
        return false;
    }
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    // The secret is (session, parameters, value, content type); plain sessions take empty
    // parameters.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
        "text/plain");
    // This daemon-specific method unlocks with the given password without showing a prompt.
    GVariant* reply =
        call(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret));
    // session points into opened, so opened is released only after the call that used it.
    g_variant_unref(output);
    g_variant_unref(opened);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    return reply != nullptr;
}

// Locking disturbs every other test of the shared keyring: these run in
// throw-away sessions of their own, started here.
TEST(SecretServiceWatch, CallsOnceForEachLockAndUnlock) {
    std::string out;
    // The shell quotes here are plain single quotes, so paths containing a quote would break the
    // command.
    const int status =
        run("env -u VANTOREL_IN_TEST_SESSION VANTOREL_PRIVATE_KEYRING=1 '" +
                std::string(VANTOREL_SOURCE_DIR) + "/scripts/test-session' '" + self_path() +
                "' --gtest_also_run_disabled_tests "
                "--gtest_filter=PrivateKeyringWatch.DISABLED_LockAndUnlock 2>&1",
            out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(PrivateKeyringWatch, DISABLED_LockAndUnlock) {
    ASSERT_NE(std::getenv("VANTOREL_PRIVATE_KEYRING"), nullptr);
    const std::string collection = default_collection();
    ASSERT_FALSE(collection.empty());
    int calls = 0;
    auto watch = SecretServiceWatch::start([&] { ++calls; });
    ASSERT_TRUE(watch.has_value()) << watch.error().message();
    // The service is there at the start: one call for it.
    EXPECT_TRUE(pump_until([&] { return calls == 1; }, std::chrono::seconds(3)));
    pump_for(std::chrono::milliseconds(500));
    // No second call may follow without a change.
    EXPECT_EQ(calls, 1);

    ASSERT_TRUE(lock(collection));
    EXPECT_TRUE(pump_until([&] { return calls == 2; }, std::chrono::seconds(3)));
    // Unlocks with the password the test session's keyring was created with.
    ASSERT_TRUE(unlock(collection, "vantorel-test"));
    EXPECT_TRUE(pump_until([&] { return calls == 3; }, std::chrono::seconds(3)));
    // Each change is a burst of signals (the collection and each item): one call.
    pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(calls, 3);

    // The watcher may be dropped from its own call.
    watch->reset();
    int own_calls = 0;
    std::unique_ptr<SecretServiceWatch> self_dropping;
    // The callback destroys the very watch that is calling it, which must neither crash nor call
    // again.
    auto started = SecretServiceWatch::start([&] {
        ++own_calls;
        self_dropping.reset();
    });
    ASSERT_TRUE(started.has_value());
    self_dropping = std::move(*started);
    EXPECT_TRUE(pump_until([&] { return own_calls == 1; }, std::chrono::seconds(3)));
    // A lock after the watch dropped itself must bring no further call.
    ASSERT_TRUE(lock(collection));
    pump_for(std::chrono::milliseconds(600));
    EXPECT_EQ(own_calls, 1);
    EXPECT_EQ(calls, 3);
}

// A session bus on which the keyring starts only after the watch.
TEST(SecretServiceWatch, CallsWhenTheServiceAppearsLater) {
    test::TempDir dir;
    // This configuration lists no service directories, so the keyring cannot be started on demand
    // and only appears when the test launches it.
    const auto conf = dir.path() / "bus.conf";
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string out;
    const int status =
        run("VANTOREL_PRIVATE_KEYRING=1 VANTOREL_KEYRING_HOME='" + dir.path().string() +
                "' dbus-run-session --config-file='" + conf.string() + "' -- '" + self_path() +
                "' --gtest_also_run_disabled_tests "
                "--gtest_filter=NoKeyringYet.DISABLED_ServiceAppears 2>&1",
            out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(NoKeyringYet, DISABLED_ServiceAppears) {
    const char* home = std::getenv("VANTOREL_KEYRING_HOME");
    ASSERT_NE(home, nullptr);
    int calls = 0;
    auto watch = SecretServiceWatch::start([&] { ++calls; });
    ASSERT_TRUE(watch.has_value()) << watch.error().message();
    pump_for(std::chrono::milliseconds(500));
    // No call may come while no one owns the service name.
    EXPECT_EQ(calls, 0);

    const std::string base = std::string(home) + "/keyring";
    std::string started;
    // The daemon gets its own data and runtime directories under the temporary directory, away
    // from any real keyring, and --unlock reads its password from the pipe.
    ASSERT_EQ(run("mkdir -p '" + base + "/data' '" + base + "/run' && chmod 700 '" + base +
                      "/run' && printf vantorel-test | XDG_DATA_HOME='" + base +
                      "/data' XDG_RUNTIME_DIR='" + base +
                      "/run' gnome-keyring-daemon --unlock --components=secrets 2>&1",
                  started),
              0)
        << started;
    // Allows up to 10 seconds for the daemon to start and take the name.
    EXPECT_TRUE(pump_until([&] { return calls >= 1; }, std::chrono::seconds(10)));

    // The daemon started here ends here, by its own process id.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The bus reports the process of the name's owner, which is the process that is signalled
    // below.
    GVariant* pid = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    ASSERT_NE(pid, nullptr);
    guint32 daemon = 0;
    g_variant_get(pid, "(u)", &daemon);
    g_variant_unref(pid);
    ::kill(static_cast<pid_t>(daemon), SIGTERM);
}

}  // namespace
}  // namespace vantorel::keychain
