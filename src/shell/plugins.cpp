/*
 * Implements the shell's built-in plugins. Each answers the "<plugin>.<operation>" calls it knows
 * and returns false for others. Every plugin here except log keeps the Application from init and
 * uses it in handle, so handle needs init to have run. Arguments come through argument<T>, which
 * rejects a bad call itself, leaving the handler only to return true. Opener calls pass scope
 * checks before reaching the desktop opener. Dialog calls are answered later, from GTK response
 * callbacks that take ownership of a heap copy of the responder.
 */
#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/application.hpp"
#include "shell/desktop_opener.hpp"
#include "shell/permissions.hpp"

namespace vantorel::shell {

namespace {

// Log target under which every line the page writes is recorded.
constexpr std::string_view kWebTarget = "vantorel_drive_lib::webview";

}  // namespace

// ---------------------------------------------------------------- log

Status LogPlugin::init(Application&) {
    return log::init(config_);
}

bool LogPlugin::handle(const Invocation& call) {
    if (call.command != "log.log") {
        return false;
    }
    auto level = argument<std::string>(call, "level");
    if (!level) {
        return true;
    }
    auto message = argument<std::string>(call, "message");
    if (!message) {
        return true;
    }
    // Any level other than error, warn or info, misspellings included, is logged as debug.
    const log::Level chosen = *level == "error"  ? log::Level::Error
                              : *level == "warn" ? log::Level::Warn
                              : *level == "info" ? log::Level::Info
                                                 : log::Level::Debug;
    log::write(chosen, kWebTarget, *message);
    call.responder.resolve(nullptr);
    return true;
}

// ---------------------------------------------------------------- app

Status AppInfoPlugin::init(Application& app) {
    app_ = &app;
    return {};
}

bool AppInfoPlugin::handle(const Invocation& call) {
    // app_ is set by init; handle relies on it having run.
    const auto& context = app_->context();
    if (call.command == "app.version") {
        call.responder.resolve(context.product.version.to_string());
    } else if (call.command == "app.name") {
        call.responder.resolve(context.product.name);
    } else if (call.command == "app.identifier") {
        call.responder.resolve(context.config.identifier);
    } else if (call.command == "app.shell_version") {
        // The version of the WebKitGTK library loaded at run time, as major.minor.micro.
        call.responder.resolve(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                           webkit_get_minor_version(), webkit_get_micro_version()));
    } else if (call.command == "app.supports_multiple_windows") {
        call.responder.resolve(false);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- event

Status EventPlugin::init(Application& app) {
    app_ = &app;
    return {};
}

bool EventPlugin::handle(const Invocation& call) {
    if (call.command == "event.listen") {
        if (auto event = argument<std::string>(call, "event")) {
            // The page receives whatever listen returns for this window and event name.
            call.responder.resolve(app_->listen(call.window, *event));
        }
    } else if (call.command == "event.unlisten") {
        if (auto id = argument<std::int64_t>(call, "id")) {
            app_->unlisten(call.window, *id);
            call.responder.resolve(nullptr);
        }
    } else if (call.command == "event.emit" || call.command == "event.emit_to") {
        auto event = argument<std::string>(call, "event");
        if (!event) {
            return true;
        }
        // An absent payload becomes null. Arguments are nlohmann::json and emit takes
        // ordered_json, so the value crosses through text, and object keys keep json's sorted
        // order.
        const auto payload =
            call.args.contains("payload") ? call.args["payload"] : nlohmann::json();
        app_->emit(*event, nlohmann::ordered_json::parse(payload.dump()));
        call.responder.resolve(nullptr);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- opener

Status OpenerPlugin::init(Application& app) {
    app_ = &app;
    return {};
}

bool OpenerPlugin::handle(const Invocation& call) {
    auto& opener = app_->opener();
    if (call.command == "opener.open_url") {
        auto url = argument<std::string>(call, "url");
        if (!url) {
            return true;
        }
        // Checked after the argument is read, so a missing url is reported as missing rather than
        // as out of scope.
        if (!url_in_scope(app_->context().permissions->opener_scope, *url)) {
            call.responder.reject(fmt::format("URL hors du champ autorisé : {}", *url));
            return true;
        }
        call.responder.answer(opener.open_url(*url));
    } else if (call.command == "opener.open_path") {
        auto path = argument<std::string>(call, "path");
        // path_allowed answers the call itself when it refuses, so only the allowed branch answers
        // here.
        if (path && path_allowed(call, *path)) {
            call.responder.answer(opener.open_path(*path));
        }
    } else if (call.command == "opener.reveal_item_in_dir") {
        auto path = argument<std::string>(call, "path");
        if (path && path_allowed(call, *path)) {
            call.responder.answer(opener.reveal(*path));
        }
    } else {
        return false;
    }
    return true;
}

bool OpenerPlugin::path_allowed(const Invocation& call, const std::string& path) const {
    // The folders are requested on every call, so a scope that changes at run time applies at
    // once. With no provider the list is empty and every path is refused.
    const auto folders = folders_ ? folders_(*app_) : std::vector<std::filesystem::path>{};
    if (path_in_scope(folders, path)) {
        return true;
    }
    call.responder.reject(fmt::format("chemin hors du champ autorisé : {}", path));
    return false;
}

// ---------------------------------------------------------------- dialog

namespace {

GtkWindow* parent_of(Application& app, const std::string& label) {
    Window* window = app.window(label);
    // An unknown label gives no parent, and the dialog then opens unattached.
    return window != nullptr ? window->gtk_window() : nullptr;
}

struct PickerRequest {
    Responder responder;
    bool multiple;
};

void on_picker_response(GtkDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the request released when the signal was connected, so it is freed
    // when the callback returns.
    std::unique_ptr<PickerRequest> request(static_cast<PickerRequest*>(data));
    nlohmann::ordered_json result;  // null: cancelled
    // Only the accept button collects files; Cancel or closing the window leaves the result null.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        nlohmann::ordered_json paths = nlohmann::ordered_json::array();
        for (GSList* item = files; item != nullptr; item = item->next) {
            paths.push_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(files, g_free);
        // In single mode the first name is returned, or null when the chooser gave none.
        if (request->multiple) {
            result = std::move(paths);
        } else if (!paths.empty()) {
            result = paths.front();
        }
    }
    // The dialog is destroyed before the answer is sent.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    request->responder.resolve(std::move(result));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // True only for OK; Cancel and closing the window both give false.
    responder->resolve(response == GTK_RESPONSE_OK);
}

}  // namespace

Status DialogPlugin::init(Application& app) {
    app_ = &app;
    return {};
}

bool DialogPlugin::handle(const Invocation& call) {
    if (call.command == "dialog.open") {
        // Arguments are read one at a time, and each failure has already rejected the call.
        // directory and multiple are required booleans; title and defaultPath may be absent or
        // null.
        auto directory = argument<bool>(call, "directory");
        if (!directory) {
            return true;
        }
        auto multiple = argument<bool>(call, "multiple");
        if (!multiple) {
            return true;
        }
        auto title = argument<std::optional<std::string>>(call, "title");
        if (!title) {
            return true;
        }
        auto start = argument<std::optional<std::string>>(call, "defaultPath");
        if (!start) {
            return true;
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title->value_or("").c_str(), parent_of(*app_, call.window),
            *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            "_Annuler", GTK_RESPONSE_CANCEL, "_Choisir", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple);
        // An empty defaultPath counts as none and leaves the chooser's own starting folder.
        if (start->has_value() && !start->value().empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->value().c_str());
        }
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        // The copied Responder shares the call's state. It travels as raw user data, and the
        // response callback reclaims it.
        auto request = std::make_unique<PickerRequest>(PickerRequest{call.responder, *multiple});
        g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), request.release());
        gtk_widget_show(dialog);
    } else if (call.command == "dialog.message") {
        auto message = argument<std::string>(call, "message");
        if (!message) {
            return true;
        }
        auto title = argument<std::optional<std::string>>(call, "title");
        if (!title) {
            return true;
        }
        auto kind = argument<std::optional<std::string>>(call, "kind");
        if (!kind) {
            return true;
        }
        const std::string chosen = kind->value_or("info");
        // An absent or unknown kind gives an information box.
        const GtkMessageType type = chosen == "warning" ? GTK_MESSAGE_WARNING
                                    : chosen == "error" ? GTK_MESSAGE_ERROR
                                                        : GTK_MESSAGE_INFO;
        GtkWidget* dialog =
            gtk_message_dialog_new(parent_of(*app_, call.window), GTK_DIALOG_MODAL, type,
                                   GTK_BUTTONS_OK_CANCEL, "%s", message->c_str());
        if (title->has_value()) {
            gtk_window_set_title(GTK_WINDOW(dialog), title->value().c_str());
        }
        auto responder = std::make_unique<Responder>(call.responder);
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), responder.release());
        gtk_widget_show(dialog);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- process

Status ProcessPlugin::init(Application& app) {
    app_ = &app;
    return {};
}

bool ProcessPlugin::handle(const Invocation& call) {
    if (call.command != "process.restart") {
        return false;
    }
    // On success the process is replaced and the call never answers.
    app_->restart();
    call.responder.reject("redémarrage impossible");
    return true;
}

}  // namespace vantorel::shell
