/*
 * Publishes tray icons as StatusNotifierItem objects on the D-Bus session bus.
 * StatusNotifierHost::create gives each icon a bus name built from the process id and a counter,
 * picks its connection and calls StatusNotifierIcon::start, which builds the dbusmenu tree,
 * exports the object, takes the name and watches the watcher's name. Each time that name gets an
 * owner the icon registers itself; clicks and menu activations then go back through the host's
 * icon_event and menu_event. The icon's destructor cancels pending calls and undoes its
 * registrations.
 */
#include "tray/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "log/log.hpp"

namespace vantorel::tray {
namespace {

// Each icon's object sits at this fixed path; the watcher is given only the bus name, so a host
// reaches the icon through that name and this path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Returned for Menu when the icon has no menu: the property's type is an object path, which must
// be a valid path, so an empty string cannot stand for none.
constexpr const char* kNoMenu = "/NO_DBUSMENU";

// Parsed once in StatusNotifierHost::init; its single interface is what every icon exports. The
// types declared here must match the GVariants that property() builds, for example ToolTip as
// (sa(iiay)ss).
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Drops one GObject reference, so a GPtr stands for one reference held; code keeping an object it
// did not create refs it first, as the icon's constructor does with the connection.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

// One counter for the whole process, atomic so two creations never draw the same number. With
// process id 4242 the first icon is org.kde.StatusNotifierItem-4242-1 and, if it has a menu, its
// menu path is /MenuBar/1.
std::atomic<int> next_serial{1};

// The list has at most one entry: none for an empty image, else its width, height and bytes in
// ARGB32 order. The fixed-array variant copies the bytes, so the local vector may go when this
// returns.
GVariant* pixmaps(const appconfig::RgbaImage& image) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!image.empty()) {
        auto bytes = to_argb32(image);
        GVariant* data =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height, data);
    }
    return g_variant_builder_end(&builder);
}

GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

class StatusNotifierHost;

class StatusNotifierIcon final : public TrayIcon {
  public:
    // Takes its own reference on the connection, so the icon works with the shared session
    // connection as well as with a private one that only it keeps alive.
    StatusNotifierIcon(StatusNotifierHost& host, GDBusConnection* bus, IconSpec spec,
                       std::string bus_name, std::string menu_path)
        : host_(host),
          bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          spec_(std::move(spec)),
          bus_name_(std::move(bus_name)),
          menu_path_(std::move(menu_path)),
          cancellable_(g_cancellable_new()) {}
    ~StatusNotifierIcon() override;

    Status start(GDBusInterfaceInfo* interface, const std::string& watcher);
    const std::string& id() const override { return spec_.id; }

  private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
    static void on_menu_item(DbusmenuMenuitem* item, guint, gpointer self);

    GVariant* property(std::string_view name) const;
    void event(IconEvent::Kind kind, MouseButton button);

    StatusNotifierHost& host_;
    GPtr<GDBusConnection> bus_;
    IconSpec spec_;
    std::string bus_name_;
    std::string menu_path_;  // empty: no menu
    GPtr<GCancellable> cancellable_;
    // Both ids stay zero until start registers the object and the name watch; the destructor
    // undoes only what is non-zero.
    guint object_id_ = 0;
    guint watch_id_ = 0;
    // Set only after RequestName made this connection the primary owner, so the destructor never
    // releases a name it does not hold.
    bool name_owned_ = false;
    // False until the first registration or the first vanish report, so that on_watcher_vanished
    // can tell the startup case from a watcher that went away.
    bool watcher_was_seen_ = false;
    GPtr<DbusmenuServer> menu_server_;
    GPtr<DbusmenuMenuitem> menu_root_;
    // Filled in start for non-separator entries only; on_menu_item maps an activated item back to
    // the entry id the spec gave.
    std::map<gint, std::string> menu_ids_;  // dbusmenu item id -> entry id
};

class StatusNotifierHost final : public TrayHost {
  public:
    StatusNotifierHost(GDBusConnection* bus, std::string watcher)
        : bus_(bus), watcher_(std::move(watcher)), info_(nullptr) {}

    // A failure here makes make_status_notifier_host fail, so create can rely on info_ being set.
    Status init() {
        GError* error = nullptr;
        info_.reset(g_dbus_node_info_new_for_xml(kItemXml, &error));
        if (!info_) {
            std::string text = error ? error->message : "?";
            g_clear_error(&error);
            return fail(AppError::other(fmt::format("zone de notification : {}", text)));
        }
        return {};
    }

    Result<std::unique_ptr<TrayIcon>> create(const IconSpec& spec) override {
        // Drawn before anything can fail, so a failed creation leaves a gap in the numbers.
        int serial = next_serial++;
        std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), serial);
        std::string menu = spec.menu.empty() ? std::string() : fmt::format("/MenuBar/{}", serial);
        // Every item lives at /StatusNotifierItem of its own connection. The menu
        // server only works on the shared session connection, so an icon with a
        // menu takes that one and the others get a private connection each.
        GPtr<GDBusConnection> own;
        // The private connection is opened from the session bus address; with the message-bus flag
        // it registers on the bus and gets its own unique name. A failure at either step ends
        // creation with the GError text.
        if (spec.menu.empty()) {
            GError* error = nullptr;
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (address) {
                own.reset(g_dbus_connection_new_for_address_sync(
                    address,
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error));
                g_free(address);
            }
            if (!own) {
                std::string text = error ? error->message : "?";
                g_clear_error(&error);
                return fail(AppError::other(fmt::format("zone de notification : {}", text)));
            }
        }
        // The icon refs the connection; for a private one the local GPtr drops its reference when
        // create returns, leaving the icon as its only owner.
        auto icon = std::make_unique<StatusNotifierIcon>(*this, own ? own.get() : bus_.get(), spec,
                                                         name, menu);
        // On failure the icon is destroyed at once, and its destructor undoes whatever start had
        // already done.
        if (auto started = icon->start(info_->interfaces[0], watcher_); !started) {
            return fail(started.error());
        }
        register_handlers(spec);
        return std::unique_ptr<TrayIcon>(std::move(icon));
    }

    void icon_event(const std::string& id, const IconEvent& event) const {
        dispatch_icon(id, event);
    }
    void menu_event(std::string_view id) const { dispatch_menu(id); }

  private:
    GPtr<GDBusConnection> bus_;
    std::string watcher_;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info_;
};

Status StatusNotifierIcon::start(GDBusInterfaceInfo* interface, const std::string& watcher) {
    GError* error = nullptr;
    auto failure = [&](std::string_view what) {
        std::string text = error ? error->message : "?";
        g_clear_error(&error);
        return fail(AppError::other(fmt::format("zone de notification : {} ({})", what, text)));
    };

    // The menu server is set up before the object that names it in its Menu property is exported.
    if (!menu_path_.empty()) {
        menu_root_.reset(dbusmenu_menuitem_new());
        for (const auto& entry : spec_.menu) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (entry.separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                               DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                               entry.label.c_str());
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
                // Item ids come from dbusmenu; separators get neither a map entry nor a signal, so
                // activating one reports nothing.
                menu_ids_[dbusmenu_menuitem_get_id(item)] = entry.id;
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(on_menu_item), this);
            }
            dbusmenu_menuitem_child_append(menu_root_.get(), item);
            g_object_unref(item);  // the root holds it
        }
        menu_server_.reset(dbusmenu_server_new(menu_path_.c_str()));
        dbusmenu_server_set_root(menu_server_.get(), menu_root_.get());
    }

    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    // No set_property handler is given because every property is read-only. `this` is the user
    // data of both callbacks, so the object must be unregistered before the icon is freed, which
    // the destructor does.
    object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, interface, &vtable, this,
                                                   nullptr, &error);
    if (object_id_ == 0) {
        return failure("objet non publié");
    }
    // Asks for the icon's well-known name without queueing and waits at most 5 s; only primary
    // ownership counts as success, any other code fails as a name already taken.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        return failure("nom refusé");
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code != 1 /* primary owner */) {
        return failure("nom déjà pris");
    }
    name_owned_ = true;
    // GDBus reports the watcher's name right away, as appeared or vanished, and then on each
    // change, so the icon registers again whenever a new watcher takes the name.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_.get(), watcher.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
    return {};
}

StatusNotifierIcon::~StatusNotifierIcon() {
    // Order matters: cancelling first turns a pending registration's reply into a cancellation
    // that on_registered leaves alone, and the name watch and the exported object go next so no
    // later callback reaches this icon.
    g_cancellable_cancel(cancellable_.get());
    if (watch_id_ != 0) {
        g_bus_unwatch_name(watch_id_);
    }
    if (object_id_ != 0) {
        g_dbus_connection_unregister_object(bus_.get(), object_id_);
    }
    if (menu_root_) {
        // The items' activation handlers carry this icon as their data, so they are disconnected
        // before the icon's members go.
        GList* children = dbusmenu_menuitem_get_children(menu_root_.get());
        for (GList* it = children; it; it = it->next) {
            g_signal_handlers_disconnect_by_data(it->data, this);
        }
    }
    if (name_owned_) {
        // Sent without waiting for any reply, and only when start had obtained the name.
        g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
}

// Every event is reported as a release (Up), the state on_tray_icon_event acts on.
void StatusNotifierIcon::event(IconEvent::Kind kind, MouseButton button) {
    host_.icon_event(spec_.id, IconEvent{kind, button, ButtonState::Up});
}

// Scroll and any other method get the same empty reply and raise no event.
void StatusNotifierIcon::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* method, GVariant*,
                                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* icon = static_cast<StatusNotifierIcon*>(self);
    // Answer first: a handler may take its time or end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::string_view name = method;
    // The host calls Activate for a left click, SecondaryActivate for a middle
    // click and ContextMenu for a right click when it shows no menu itself.
    if (name == "Activate") {
        icon->event(IconEvent::Kind::Click, MouseButton::Left);
    } else if (name == "SecondaryActivate") {
        icon->event(IconEvent::Kind::Click, MouseButton::Middle);
    } else if (name == "ContextMenu") {
        icon->event(IconEvent::Kind::Click, MouseButton::Right);
    }
}

GVariant* StatusNotifierIcon::on_property(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* name, GError**,
                                          gpointer self) {
    return static_cast<StatusNotifierIcon*>(self)->property(name);
}

// A fresh value is built from the spec on each read; Title and the tooltip fall back to empty text
// when absent.
GVariant* StatusNotifierIcon::property(std::string_view name) const {
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(spec_.id.c_str());
    if (name == "Title")
        return g_variant_new_string(spec_.title.value_or("").c_str());
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    if (name == "IconPixmap")
        return pixmaps(spec_.image);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return empty_pixmaps();
    if (name == "ToolTip") {
        // No icon name, no pixmaps, the tooltip text in the third field and an empty fourth.
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(),
                             spec_.tooltip.value_or("").c_str(), "");
    }
    if (name == "ItemIsMenu") {
        return g_variant_new_boolean(spec_.menu_on_left_click && !menu_path_.empty());
    }
    if (name == "Menu") {
        return g_variant_new_object_path(menu_path_.empty() ? kNoMenu : menu_path_.c_str());
    }
    return g_variant_new_string("");  // the icon, attention and overlay names, theme path
}

// Runs each time the watcher's name gets an owner; registers by bus name with a 10 s timeout and
// the icon's cancellable, so destroying the icon aborts the call.
void StatusNotifierIcon::on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar*,
                                             gpointer self) {
    auto* icon = static_cast<StatusNotifierIcon*>(self);
    g_dbus_connection_call(
        bus, name, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", icon->bus_name_.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, icon->cancellable_.get(), on_registered, icon);
}

void StatusNotifierIcon::on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer self) {
    auto* icon = static_cast<StatusNotifierIcon*>(self);
    // The first report with no watcher met yet is the startup case and gets its own message; later
    // ones mean a watcher went away.
    if (!icon->watcher_was_seen_) {
        log::warn(log::kTray,
                  "aucune zone de notification ({} absent) : l'icône « {} » attend son arrivée",
                  name, icon->spec_.id);
    } else {
        log::warn(log::kTray, "la zone de notification a disparu ({})", name);
    }
    icon->watcher_was_seen_ = true;
}

void StatusNotifierIcon::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        auto* icon = static_cast<StatusNotifierIcon*>(self);
        icon->watcher_was_seen_ = true;
        log::info(log::kTray, "icône « {} » inscrite dans la zone de notification ({})",
                  icon->spec_.id, icon->bus_name_);
        return;
    }
    // Cancelled means the icon is gone: `self` must not be touched.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        log::warn(log::kTray, "inscription dans la zone de notification refusée : {}",
                  error->message);
    }
    g_error_free(error);
}

void StatusNotifierIcon::on_menu_item(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* icon = static_cast<StatusNotifierIcon*>(self);
    // Looks up the dbusmenu id of the activated item; an id with no entry is ignored.
    auto it = icon->menu_ids_.find(dbusmenu_menuitem_get_id(item));
    if (it != icon->menu_ids_.end()) {
        std::string id = it->second;  // the handler may drop the icon
        icon->host_.menu_event(id);
    }
}

}  // namespace

// Reorders each 4-byte pixel from R,G,B,A to A,R,G,B: opaque red 255,0,0,255 becomes 255,255,0,0.
// The output has the input's size, and bytes of a trailing partial pixel stay zero.
std::vector<std::uint8_t> to_argb32(const appconfig::RgbaImage& image) {
    std::vector<std::uint8_t> out(image.pixels.size());
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 3];
        out[i + 1] = image.pixels[i];
        out[i + 2] = image.pixels[i + 1];
        out[i + 3] = image.pixels[i + 2];
    }
    return out;
}

Result<std::unique_ptr<TrayHost>> make_status_notifier_host(std::string watcher_name) {
    GError* error = nullptr;
    // The shared session connection; the reference it comes with passes to the host's GPtr, which
    // drops it when the host goes.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "?";
        g_clear_error(&error);
        return fail(AppError::other(fmt::format("zone de notification : pas de bus ({})", text)));
    }
    auto host = std::make_unique<StatusNotifierHost>(bus, std::move(watcher_name));
    if (auto ready = host->init(); !ready) {
        return fail(ready.error());
    }
    return std::unique_ptr<TrayHost>(std::move(host));
}

}  // namespace vantorel::tray
