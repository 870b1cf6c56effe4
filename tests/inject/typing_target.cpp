// A GTK window with one text entry for the typing tests. Prints "ready" once the entry has the focus,
// then the entry's whole text as hexadecimal UTF-8 after every change ("text <hex>"), and every press
// of a key that types no character by its name ("key Escape").
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void print_text(GtkEditable* editable, gpointer) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
    std::printf("text ");
    for (const char* p = text; *p; ++p) std::printf("%02x", static_cast<unsigned char>(*p));
    std::printf("\n");
    std::fflush(stdout);
}

gboolean print_key(GtkWidget*, GdkEventKey* event, gpointer) {
    const gunichar typed = gdk_keyval_to_unicode(event->keyval);
    if (typed == 0 || g_unichar_iscntrl(typed)) {
        const char* name = gdk_keyval_name(event->keyval);
        std::printf("key %s\n", name ? name : "?");
        std::fflush(stdout);
    }
    return FALSE;
}

gboolean announce_when_focused(GtkWidget* window, GdkEvent*, gpointer) {
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::printf("ready\n");
        std::fflush(stdout);
    }
    (void)window;
    return FALSE;
}

void focus_on_map(GtkWidget* window, gpointer) {
    // No window manager here: take the input focus directly.
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
    gtk_window_set_role(GTK_WINDOW(window), "typing-target");
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(print_text), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         focus_on_map(w, nullptr);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(announce_when_focused), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(print_key), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
