// What goes back to the pages: replies to their calls, events and channel messages.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/application_impl.hpp"

namespace vantorel::shell {

namespace {

// The reply of one script message, released on the main thread where it was taken.
struct PendingReply {
    // Takes its own references to the reply and the JS context so both outlive the signal handler
    // until the main-thread task answers.
    PendingReply(WebKitScriptMessageReply* taken, JSCContext* of)
        : reply(webkit_script_message_reply_ref(taken)), context(JSC_CONTEXT(g_object_ref(of))) {}
    // The context's reference is released by its GObjectPtr; only the reply needs an explicit
    // unref.
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
};

}  // namespace

// Returning TRUE tells WebKit the reply will be given, here later through the responder.
gboolean Application::Impl::ShellWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                                    WebKitScriptMessageReply* reply,
                                                    gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    // The message carries no frame or origin of its own: the view's page decides.
    const gchar* uri = webkit_web_view_get_uri(window->view_);
    // A view with no URI yet gives an empty text, which fails the own-page check and is rejected.
    const std::string page_uri = uri != nullptr ? uri : "";

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The reply is only touched on the main thread, and released there. It
    // travels as JSON text that the page parses: an object built here from JSON
    // reaches the page with its keys in an order that changes from call to call.
    Responder responder([pending](nlohmann::ordered_json answer) mutable {
        // The answer is dumped on the calling thread, keeping the ordered key order, so only text
        // crosses to the main thread.
        Application::run_on_main([pending = std::move(pending), text = answer.dump()] {
            GObjectPtr<JSCValue> result(jsc_value_new_string(pending->context.get(), text.c_str()));
            webkit_script_message_reply_return_value(pending->reply, result.get());
        });
    });

    // A value that cannot become JSON, or text that fails to parse (parse is told not to throw),
    // leaves a non-object message that dispatch rejects as unreadable.
    GCharPtr json(jsc_value_to_json(value, 0));
    nlohmann::json message =
        json ? nlohmann::json::parse(with_lone_surrogates_as_nul(json.get()), nullptr, false)
             : nlohmann::json();
    window->owner_.bridge.dispatch(window->label_, page_uri, message, responder);
    return TRUE;
}

// Ids come from one counter shared by all windows, starting at 1, so two subscriptions to the same
// event get distinct ids.
std::int64_t Application::listen(const std::string& window, const std::string& event) {
    std::lock_guard lock(impl_->listeners_mutex);
    const std::int64_t id = impl_->next_listener++;
    impl_->listeners[window][id] = event;
    return id;
}

// An unknown window or id is ignored; the window's entry stays even when its last subscription
// goes.
void Application::unlisten(const std::string& window, std::int64_t id) {
    std::lock_guard lock(impl_->listeners_mutex);
    auto found = impl_->listeners.find(window);
    if (found != impl_->listeners.end()) {
        found->second.erase(id);
    }
}

// Only the first emit since the last flush posts a task; later ones just append, so three emits
// before the loop turns give one delivery of three events.
void Application::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string text = payload.dump();
    bool schedule = false;
    {
        std::lock_guard lock(impl_->events_mutex);
        impl_->queued_events.emplace_back(std::string(event), std::move(text));
        schedule = !std::exchange(impl_->events_flush_scheduled, true);
    }
    if (schedule) {
        run_on_main([impl = impl_.get()] { impl->deliver_events(); });
    }
}

// Swapping the queue and clearing the flag under the lock lets an emit during delivery schedule a
// new flush instead of being lost.
void Application::Impl::deliver_events() {
    std::vector<std::pair<std::string, std::string>> events;
    {
        std::lock_guard lock(events_mutex);
        events.swap(queued_events);
        events_flush_scheduled = false;
    }
    // Each event is added once per window that wants it, even when several subscriptions share its
    // name.
    std::map<std::string, std::string> batches;  // window label → JSON array of [name, payload]
    {
        std::lock_guard lock(listeners_mutex);
        for (const auto& [name, payload] : events) {
            for (const auto& [window, subscriptions] : listeners) {
                const bool wanted = std::ranges::any_of(
                    subscriptions,
                    [&](const auto& subscription) { return subscription.second == name; });
                if (!wanted) {
                    continue;
                }
                std::string& batch = batches[window];
                // E.g. ("a", {"x":1}) then ("b", 2) for one window give ["a",{"x":1},"b",2];
                // payloads are already JSON text and are appended as they are.
                batch += batch.empty() ? "[" : ",";
                batch += nlohmann::json(name).dump();
                batch += ',';
                batch += payload;
            }
        }
    }
    for (auto& [label, batch] : batches) {
        Window* window = find(label);
        // Subscriptions may outlive their window; such a batch is dropped.
        if (window == nullptr) {
            continue;
        }
        batch += ']';
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(batch.c_str()));
        // Pairs of name and payload, flat: one parse for the whole batch.
        webkit_web_view_call_async_javascript_function(
            window->web_view(),
            "const all = JSON.parse(events); if (window.__vantorelBridge) "
            "for (let i = 0; i < all.length; i += 2) window.__vantorelBridge.event(all[i], all[i + "
            "1]);",
            -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void Application::send_channel(std::string window, std::int64_t channel,
                               nlohmann::ordered_json message) {
    // The window is looked up when the task runs, so one closed meanwhile receives nothing; the
    // application must outlive the queued task.
    run_on_main([this, label = std::move(window), channel, text = message.dump()] {
        Window* target = this->window(label);
        if (target == nullptr) {
            return;
        }
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        // The channel id travels as a double because the page receives it as a JavaScript number.
        g_variant_builder_add(&args, "{sv}", "id",
                              g_variant_new_double(static_cast<double>(channel)));
        g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            target->web_view(),
            "if (window.__vantorelBridge) window.__vantorelBridge.channel(id, "
            "JSON.parse(message));",
            -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace vantorel::shell
