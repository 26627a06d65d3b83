/*
 * Exercises the StatusNotifierItem tray icons over a real D-Bus session bus, acting as a status
 * bar would. A Peer opens its own bus connection and makes asynchronous calls for the icons'
 * properties, the watcher's item list and the dbusmenu interface. While it waits, spin_until turns
 * the default main context so that the icons, served in this same process, can answer. The first
 * large test builds the configured icon and the program icon, reads their pixmaps, tooltip and
 * menu layout, then clicks menu entries and activates both icons while counting handler runs. The
 * last test runs its own watcher twice under a private name and checks that the icon registers
 * each time.
 */
#include "tray/status_notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "tray/tray.hpp"

namespace vantorel::tray {
namespace {

// Spins the default main context (where the icons answer) until `done`.
bool spin_until(const std::function<bool()>& done) {
    // Twenty seconds bound the wait, so a missing reply fails the test instead of hanging it. Each
    // pass runs at most one non-blocking iteration.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// A second, private connection to the session bus: what a status bar would use.
class Peer {
  public:
    Peer() {
        GError* error = nullptr;
        // Looks up the session bus address so that a separate connection can be opened to it,
        // giving the test's calls a connection of their own.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_TRUE(address) << (error ? error->message : "");
        // The message-bus flag makes the connection say hello to the bus and get a unique name.
        // Only then can it call well-known names such as the watcher.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        EXPECT_TRUE(connection_) << (error ? error->message : "");
        g_clear_error(&error);
    }
    // Closing the connection drops every name it owns. The watcher test relies on this to make its
    // watcher vanish at the end of each round.
    ~Peer() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    GDBusConnection* get() const { return connection_; }

    // A call answered while the main context keeps turning; null on error.
    GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                   GVariant* params) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        // The reply arrives in a callback on the default context. Because pending lives on this
        // stack frame, the function must spin until the callback has run before it returns. The
        // call itself times out after 10000 ms.
        g_dbus_connection_call(
            connection_, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                // Errors are reported as test failures and leave reply null. The caller owns any
                // non-null reply and must unref it.
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) {
                    ADD_FAILURE() << error->message;
                    g_error_free(error);
                }
                p->done = true;
            },
            &pending);
        EXPECT_TRUE(spin_until([&] { return pending.done; }));
        return pending.reply;
    }
    // Properties.Get returns its value wrapped as (v). The reply is freed here and the inner value
    // is handed to the caller to unref; the result is null when the call failed.
    GVariant* property(const std::string& dest, const char* name) {
        GVariant* reply =
            call(dest.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) {
            return nullptr;
        }
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    }
    // Reads the watcher's list of items, an array of strings, and returns an empty vector when the
    // call fails. The &s form borrows each string from value, so every string is copied before
    // value is freed.
    std::vector<std::string> registered_items() {
        GVariant* value = nullptr;
        GVariant* reply = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                             "RegisteredStatusNotifierItems"));
        std::vector<std::string> items;
        if (!reply) {
            return items;
        }
        g_variant_get(reply, "(v)", &value);
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&s", &item)) {
            items.emplace_back(item);
        }
        g_variant_unref(value);
        g_variant_unref(reply);
        return items;
    }

  private:
    GDBusConnection* connection_ = nullptr;
};

// The bus names of this process's items, in creation order.
std::vector<std::string> own_items(Peer& peer) {
    std::vector<std::string> mine;
    // Item names carry this process's pid, which keeps out the items of other programs on the same
    // bus. Each entry is cut before any '/' to keep only the bus name used by later calls.
    std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
    for (const auto& item : peer.registered_items()) {
        if (item.find(prefix) != std::string::npos) {
            mine.push_back(item.substr(0, item.find('/')));
        }
    }
    return mine;
}

// How many times each tray action has run, bumped by the handlers the tests pass in.
struct Counts {
    int show = 0;
    int reveal = 0;
    int quit = 0;
};

TEST(StatusNotifier, ArgbPixmapsAreInNetworkByteOrder) {
    // Two pixels, each RGBA quadruple becoming A, R, G, B. For example, 11 22 33 44 turns into 44
    // 11 22 33.
    const unsigned char rgba[] = {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
    auto argb = to_argb32({2, 1, rgba});
    EXPECT_EQ(argb, (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
}

TEST(StatusNotifier, IconsRegisterServeTheirMenuAndRunTheHandlers) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the icons register with its status-notifier watcher");
    auto host = make_status_notifier_host();
    ASSERT_TRUE(host) << host.error().message();
    Counts counts;
    TrayActions actions{[&] { ++counts.show; },
                        [&] {
                            ++counts.reveal;
                            return Status{};
                        },
                        [&] { ++counts.quit; }};
    auto context = appconfig::generate_context({});
    ASSERT_TRUE(context);
    auto configured = build_configured_icon(**host, context->config.tray);
    ASSERT_TRUE(configured) << configured.error().message();
    auto own = build_tray(**host, actions);
    ASSERT_TRUE(own) << own.error().message();

    Peer peer;
    std::vector<std::string> items;
    // Registration is asynchronous, so the test polls the watcher until both of this process's
    // items are listed.
    ASSERT_TRUE(spin_until([&] {
        items = own_items(peer);
        return items.size() == 2;
    }));
    // Names are compared as strings, and the test takes the smaller one as the configured icon,
    // which was built first.
    const std::string configured_name = items[0] < items[1] ? items[0] : items[1];
    const std::string own_name = items[0] < items[1] ? items[1] : items[0];

    // The program's own icon: 32 px ARGB pixmap, tooltip, its menu.
    GVariant* pixmap = peer.property(own_name, "IconPixmap");
    ASSERT_TRUE(pixmap);
    ASSERT_EQ(g_variant_n_children(pixmap), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // IconPixmap is an array of (width, height, bytes) entries. Its single entry must be the
    // 32-pixel window icon converted to ARGB.
    g_variant_get_child(pixmap, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    auto expected = to_argb32(appconfig::default_window_icon());
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), expected);
    g_variant_unref(bytes);
    g_variant_unref(pixmap);

    GVariant* tooltip = peer.property(own_name, "ToolTip");
    ASSERT_TRUE(tooltip);
    const gchar* tip_title = nullptr;
    // ToolTip is a tuple whose third member is the title.
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "Vantorel Drive");
    g_variant_unref(tooltip);
    GVariant* is_menu = peer.property(own_name, "ItemIsMenu");
    ASSERT_TRUE(is_menu);
    // ItemIsMenu must be false, so a status bar treats a left click as an activation rather than a
    // menu request.
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);
    GVariant* menu = peer.property(own_name, "Menu");
    ASSERT_TRUE(menu);
    // The menu's object path is read from the item rather than assumed; the dbusmenu calls below
    // are sent there.
    std::string menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);

    // The configured icon: 512 px, no menu.
    GVariant* big = peer.property(configured_name, "IconPixmap");
    ASSERT_TRUE(big);
    g_variant_get_child(big, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 512);
    // 512 × 512 × 4 = 1048576 bytes, one ARGB quadruple per pixel.
    EXPECT_EQ(g_variant_n_children(bytes), 512u * 512u * 4u);
    g_variant_unref(bytes);
    g_variant_unref(big);
    GVariant* no_menu = peer.property(configured_name, "Menu");
    ASSERT_TRUE(no_menu);
    // The configured icon has no menu and reports the /NO_DBUSMENU path instead.
    EXPECT_STREQ(g_variant_get_string(no_menu, nullptr), "/NO_DBUSMENU");
    g_variant_unref(no_menu);

    // The menu as a status bar reads it.
    GVariant* layout =
        peer.call(own_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // GetLayout is asked for parent 0, unlimited depth (-1) and all properties. The reply is
    // (revision, layout), and a layout is (id, properties, children).
    ASSERT_TRUE(layout);
    // Child 1 of the reply is the root layout, and child 2 of the root is its array of entries,
    // each boxed in a variant.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::pair<gint32, std::string>> entries;  // id, label or "--"
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* sub = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        // Separators are recorded as "--" and entries without a label as an empty string, so the
        // list can be compared as text.
        entries.emplace_back(
            id, type && std::string(type) == "separator" ? "--" : (label ? label : ""));
    }
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].second, "Ouvrir Vantorel Drive");
    EXPECT_EQ(entries[1].second, "Ouvrir le dossier local");
    EXPECT_EQ(entries[2].second, "--");
    EXPECT_EQ(entries[3].second, "Quitter");

    // Sends the dbusmenu "clicked" event that a status bar would send for an entry, with a zero
    // data value and timestamp. A failed call shows up only as a test failure raised inside
    // call().
    auto click = [&](gint32 id) {
        GVariant* reply =
            peer.call(own_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) {
            g_variant_unref(reply);
        }
    };
    // Each click must run exactly its own handler. The ids come from the layout, not from fixed
    // numbers.
    click(entries[0].first);
    ASSERT_TRUE(spin_until([&] { return counts.show == 1; }));
    click(entries[1].first);
    ASSERT_TRUE(spin_until([&] { return counts.reveal == 1; }));
    click(entries[3].first);
    ASSERT_TRUE(spin_until([&] { return counts.quit == 1; }));

    // A left click (Activate) on either icon shows the window; a middle click does not.
    for (const auto& name : {own_name, configured_name}) {
        // SecondaryActivate goes first. If it also showed the window, show would reach before + 2
        // after Activate, never equal before + 1, and the wait would time out.
        int before = counts.show;
        GVariant* reply =
            peer.call(name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                      "SecondaryActivate", g_variant_new("(ii)", 0, 0));
        ASSERT_TRUE(reply);
        g_variant_unref(reply);
        reply = peer.call(name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                          "Activate", g_variant_new("(ii)", 0, 0));
        ASSERT_TRUE(reply);
        g_variant_unref(reply);
        EXPECT_TRUE(spin_until([&] { return counts.show == before + 1; })) << name;
    }
    // Neither kind of activation runs the folder or quit handlers, so their counts stay where the
    // menu clicks left them.
    EXPECT_EQ(counts.reveal, 1);
    EXPECT_EQ(counts.quit, 1);
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
}

// A stand-in watcher under a private name, to see the icon register when the
// watcher appears after it, and again when a new watcher takes the name.
TEST(StatusNotifier, RegistersWheneverTheWatcherAppears) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the watchers come and go on its session bus");
    // The pid makes the name unique to this process, so no other process's test watcher answers
    // under it.
    std::string watcher = "org.vantorel.TestWatcher.p" + std::to_string(::getpid());
    // The host is pointed at this name instead of the standard watcher, and the icon is built
    // before any watcher owns the name.
    auto host = make_status_notifier_host(watcher);
    ASSERT_TRUE(host);
    Counts counts;
    TrayActions actions{[&] { ++counts.show; }, [] { return Status{}; }, [] {}};
    auto icon = build_tray(**host, actions);
    ASSERT_TRUE(icon) << "no watcher must not stop the program";

    std::vector<std::string> registrations;
    // Introspection data for the one watcher method that the icon calls.
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The handler appends the service string of each registration to the vector given as user
    // data, then replies with no value.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            static_cast<std::vector<std::string>*>(data)->emplace_back(service);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};

    // Each round, a fresh connection exports the watcher object and then takes the name. The icon
    // must notice the name appearing and register again, so the count reaches 1 and then 2.
    for (int round = 1; round <= 2; ++round) {
        Peer peer;
        // The object is exported before RequestName so that it is already in place when the icon
        // registers, which can happen as soon as the name appears.
        guint object = g_dbus_connection_register_object(peer.get(), "/StatusNotifierWatcher",
                                                         info->interfaces[0], &vtable,
                                                         &registrations, nullptr, nullptr);
        ASSERT_NE(object, 0u);
        GVariant* reply =
            peer.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", g_variant_new("(su)", watcher.c_str(), 4u));
        ASSERT_TRUE(reply);
        g_variant_unref(reply);
        ASSERT_TRUE(spin_until([&] { return registrations.size() == std::size_t(round); }))
            << "round " << round;
        EXPECT_TRUE(registrations.back().starts_with("org.kde.StatusNotifierItem-"));
        g_dbus_connection_unregister_object(peer.get(), object);
        // The peer's connection closes here: the name vanishes with it.
    }
    // Both registrations carry the same item name, so the icon keeps its bus name across watchers.
    EXPECT_EQ(registrations[0], registrations[1]);
    g_dbus_node_info_unref(info);
}

}  // namespace
}  // namespace vantorel::tray
