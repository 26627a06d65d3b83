// The reference for start-up, memory and CPU at rest: a bare WebKitGTK window of the program's
// size showing a small page, with nothing else of the program in it, rendered as the program
// renders its own page (no GPU compositing). Closing it hides it. Given a URL, it shows that
// page instead: the program's own page without the program.
//
//   bench_bare_window [URL]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Fenêtre nue");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    // Closing hides it, as the program's own window hides to the tray: the hidden view's
    // cost at rest is then measured alike. The caller ends the process.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    GtkWidget* view = webkit_web_view_new();
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (argc > 1) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                                  "<!doctype html><html><head><title>Fenêtre nue</title></head>"
                                  "<body style=\"font: 24px sans-serif; margin: 40px\">"
                                  "<h1>Fenêtre nue</h1><p>Une page de référence.</p></body></html>",
                                  nullptr);
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
