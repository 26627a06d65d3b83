/*
 * Turns on WebKit's automation support for WebDriver sessions when the environment asks for it.
 * enable_automation stores the main-view getter and the product version on the web context and
 * listens for new sessions. Each session is then given the application's name and version, and its
 * request for a new web view is answered with the existing main view.
 */
#include "shell/automation.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace vantorel::shell {

namespace {

// Owned by the web context through its object data; both signal handlers receive it as their user
// data.
struct AutomationData {
    std::function<WebKitWebView*()> main_view;
    appconfig::SemanticVersion version;
};

// Hands back the existing main view instead of creating one, so every session drives the same
// window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<AutomationData*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* automation = static_cast<AutomationData*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vantorel-drive");
    webkit_application_info_set_version(info, static_cast<guint64>(automation->version.major),
                                        static_cast<guint64>(automation->version.minor),
                                        static_cast<guint64>(automation->version.patch));
    webkit_automation_session_set_application_info(session, info);
    // The local reference is dropped once the info has been handed to the session.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), automation);
}

}  // namespace

bool automation_requested() {
    const char* value = std::getenv("VANTOREL_AUTOMATION");
    // Only the exact text "1" counts; "true", "yes" or an empty value leave automation off.
    return value != nullptr && std::string_view(value) == "1";
}

void enable_automation(WebKitWebContext* context, const appconfig::ProductInfo& product,
                       std::function<WebKitWebView*()> main_view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // Owned by the context, which lives as long as the process.
    auto owned =
        std::make_unique<AutomationData>(AutomationData{std::move(main_view), product.version});
    // The raw pointer is taken before release so the signal handler gets the same object the
    // context owns.
    AutomationData* data = owned.get();
    g_object_set_data_full(
        G_OBJECT(context), "vantorel-automation", owned.release(),
        [](gpointer p) { std::unique_ptr<AutomationData>(static_cast<AutomationData*>(p)); });
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), data);
}

}  // namespace vantorel::shell
