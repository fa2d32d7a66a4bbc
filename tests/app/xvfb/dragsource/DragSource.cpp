/*
  ==============================================================================

   DragSource.cpp
   A stand-in for a file manager in the drop test: a small undecorated GTK
   window at the top-left corner of the screen that starts a system drag
   (XDND, text/uri-list) of the files named on its command line when the mouse
   is pressed on it and moved. The test drives the mouse with xdotool.

   Prints "ready" once its window is shown, "drag began" when a drag starts
   and "drag ended" when a drag is over (dropped or not).

   Usage: pw-drag-source PATH...

  ==============================================================================
*/

#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

namespace
{
    std::vector<gchar*> uris;

    void onDragDataGet (GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer)
    {
        gtk_selection_data_set_uris (data, uris.data());
    }

    void onDragBegin (GtkWidget*, GdkDragContext*, gpointer)
    {
        std::printf ("drag began\n");
        std::fflush (stdout);
    }

    void onDragEnd (GtkWidget*, GdkDragContext*, gpointer)
    {
        std::printf ("drag ended\n");
        std::fflush (stdout);
    }

    gboolean onMapped (GtkWidget*, GdkEvent*, gpointer)
    {
        std::printf ("ready\n");
        std::fflush (stdout);
        return FALSE;
    }
}

int main (int argc, char** argv)
{
    gdk_set_allowed_backends ("x11");
    gtk_init (&argc, &argv);

    for (int i = 1; i < argc; ++i)
        uris.push_back (g_filename_to_uri (argv[i], nullptr, nullptr));
    uris.push_back (nullptr);

    auto* window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title (GTK_WINDOW (window), "pw-drag-source");
    gtk_window_set_decorated (GTK_WINDOW (window), FALSE);
    gtk_window_set_default_size (GTK_WINDOW (window), 120, 120);
    gtk_window_move (GTK_WINDOW (window), 0, 0);

    auto* box = gtk_event_box_new();
    gtk_container_add (GTK_CONTAINER (box), gtk_label_new ("drag"));
    gtk_container_add (GTK_CONTAINER (window), box);

    gtk_drag_source_set (box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets (box);
    g_signal_connect (box, "drag-data-get", G_CALLBACK (onDragDataGet), nullptr);
    g_signal_connect (box, "drag-begin", G_CALLBACK (onDragBegin), nullptr);
    g_signal_connect (box, "drag-end", G_CALLBACK (onDragEnd), nullptr);
    g_signal_connect (window, "map-event", G_CALLBACK (onMapped), nullptr);
    g_signal_connect (window, "destroy", G_CALLBACK (gtk_main_quit), nullptr);

    gtk_widget_show_all (window);
    gtk_main();
    return 0;
}
