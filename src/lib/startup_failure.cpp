/*
 * Tells the user that the program could not start. report_startup_failure writes the detail to
 * standard error and then hands it to show_startup_failure. That function logs it at Error level
 * and, when GTK can open a display, shows a modal error dialog, blocking until the user closes it.
 */
#include "lib/startup_failure.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "log/log.hpp"

namespace vantorel::lib {

namespace {

constexpr std::string_view kTarget = "vantorel_drive_lib";

void show_dialog(const std::string& detail) {
    // Also where the display is what failed: then there is nothing to show on.
    if (!gtk_init_check(nullptr, nullptr)) {
        return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                               "%s", "Vantorel Drive n'a pas pu démarrer");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Vantorel Drive");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Draining pending events makes GTK carry out the destroy before returning, so the dialog
    // leaves the screen even though no main loop runs afterwards.
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
}

}  // namespace

void show_startup_failure(const std::string& detail) {
    log::error(kTarget, "erreur au lancement de Vantorel Drive : {}", detail);
    show_dialog(detail);
}

void report_startup_failure(const std::string& detail) {
    std::fprintf(stderr, "erreur au lancement de Vantorel Drive : %s\n", detail.c_str());
    show_startup_failure(detail);
}

}  // namespace vantorel::lib
