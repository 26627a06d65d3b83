/*
 * Shows desktop notifications from a single worker thread. notify() queues a title and body under
 * mutex_, bounded by max_pending_, and wakes the worker. work() pops one entry at a time, shows it
 * through libnotify on a private GMainContext, drains that context, then reports the outcome to
 * the listener. The destructor sets stopping_, discards the queue and joins the worker, so queued
 * notifications not yet shown are lost.
 */
#include "notify/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <memory>

#include "log/log.hpp"

namespace vantorel::notify {
namespace {

constexpr std::string_view kLog = "vantorel_drive_lib::notify";

// Deleters let unique_ptr release GLib objects on every path out of a scope.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, std::size_t max_pending,
                                     std::string desktop_id)
    : app_name_(std::move(app_name)),
      desktop_id_(std::move(desktop_id)),
      max_pending_(max_pending),
      worker_([this] { work(); }) {}

LibnotifyNotifier::~LibnotifyNotifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Clearing here makes the worker exit at its next check instead of showing the backlog.
        pending_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
    {
        std::lock_guard lock(mutex_);
        // With max_pending 16, a 17th waiting notification is dropped without a trace.
        if (stopping_ || pending_.size() >= max_pending_) {
            return;
        }
        pending_.emplace_back(title, body);
    }
    // Signalled after unlocking so the woken worker can take mutex_ at once.
    wake_.notify_one();
}

void LibnotifyNotifier::set_outcome_listener(
    std::function<void(const std::string&, bool)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void LibnotifyNotifier::work() {
    // libnotify's proxy delivers its signals to the context that is current
    // when it is created; a private one keeps them on this thread.
    std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    // If init fails, entries are still popped and reported as not shown, so the queue keeps
    // draining.
    bool ready = notify_is_initted() || notify_init(app_name_.c_str());
    while (true) {
        std::pair<std::string, std::string> next;
        std::function<void(const std::string&, bool)> listener;
        {
            std::unique_lock lock(mutex_);
            // The predicate covers spurious wakeups. stopping_ wins over a non-empty queue.
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) {
                break;
            }
            next = std::move(pending_.front());
            pending_.pop_front();
            // Copied under the lock so set_outcome_listener can replace it concurrently; it is
            // called outside the lock, so a listener may call notify without deadlock.
            listener = listener_;
        }
        bool shown = false;
        if (ready) {
            // The icon by its theme name, which resolves once the program is
            // installed; the entry lets the daemon group and badge them.
            std::unique_ptr<NotifyNotification, GObjectUnref> notification(
                notify_notification_new(next.first.c_str(), next.second.c_str(),
                                        desktop_id_.empty() ? nullptr : desktop_id_.c_str()));
            if (!desktop_id_.empty()) {
                notify_notification_set_hint(notification.get(), "desktop-entry",
                                             g_variant_new_string(desktop_id_.c_str()));
            }
            GError* raw_error = nullptr;
            shown = notify_notification_show(notification.get(), &raw_error);
            // Ownership is taken after the call so the error is freed whenever it was set.
            std::unique_ptr<GError, ErrorFree> error(raw_error);
            if (!shown) {
                log::debug(kLog, "notification non affichée : {}",
                           error ? error->message : "libnotify");
            }
        }
        // Runs non-blocking iterations until nothing is dispatched, handling what the show queued
        // on this context before the next notification.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        if (listener) {
            listener(next.first, shown);
        }
    }
    // Restores the thread default before the unique_ptr frees the context at scope end.
    g_main_context_pop_thread_default(context.get());
}

}  // namespace vantorel::notify
