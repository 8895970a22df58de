// velmo-drag-source: drags one address (a web link, a file: URI) from a
// window of its own and drops it at a point of the screen, through the X
// server's test extension: the pointer presses on the small window in the
// screen's bottom-right corner, moves to the point and lets go. The window
// under the point receives an ordinary drag and drop (XDND), exactly as from
// a file manager or a browser.
//
//   velmo-drag-source URI X Y
//
// Prints "dropped" when the target accepted the drop, "not accepted" when it
// did not; exits 1 when the drag could not be made.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kSourceSize = 80;

struct Drag {
  std::string uri;
  int targetX = 0, targetY = 0;
  int sourceX = 0, sourceY = 0;  // the source window's centre on the screen
  Display* display = nullptr;
  int step = 0;
  const char* result = nullptr;
};

void movePointer(Drag& drag, int x, int y) {
  XTestFakeMotionEvent(drag.display, -1, x, y, CurrentTime);
  XFlush(drag.display);
}

// One pointer event per call, 40 ms apart, so that both programs exchange
// their drag messages between them: press, leave the source beyond the drag
// threshold, travel to the target in steps, rest there, release.
gboolean nextStep(gpointer data) {
  auto& drag = *static_cast<Drag*>(data);
  constexpr int kTravelSteps = 12, kRestSteps = 8;
  int step = drag.step++;
  if (step == 0) {
    movePointer(drag, drag.sourceX, drag.sourceY);
  } else if (step == 1) {
    XTestFakeButtonEvent(drag.display, 1, True, CurrentTime);
    XFlush(drag.display);
  } else if (step < 2 + kTravelSteps) {
    double part = static_cast<double>(step - 1) / kTravelSteps;
    movePointer(drag, drag.sourceX + static_cast<int>((drag.targetX - drag.sourceX) * part),
                drag.sourceY + static_cast<int>((drag.targetY - drag.sourceY) * part));
  } else if (step < 2 + kTravelSteps + kRestSteps) {
    movePointer(drag, drag.targetX + step % 2, drag.targetY);  // small moves keep the target answering
  } else {
    XTestFakeButtonEvent(drag.display, 1, False, CurrentTime);
    XFlush(drag.display);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void onDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer user) {
  auto& drag = *static_cast<Drag*>(user);
  if (info == 0) {
    gchar* uris[] = {drag.uri.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, drag.uri.c_str(), -1);
  }
}

void finish(Drag& drag, const char* result) {
  if (drag.result) return;
  drag.result = result;
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velmo-drag-source URI X Y\n");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Drag drag;
  drag.uri = argv[1];
  drag.targetX = std::atoi(argv[2]);
  drag.targetY = std::atoi(argv[3]);
  drag.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(drag.display, &eventBase, &errorBase, &major, &minor)) {
    std::fprintf(stderr, "velmo-drag-source: the X server has no XTEST extension\n");
    return 1;
  }

  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  int left = screen.x + screen.width - kSourceSize - 10, top = screen.y + screen.height - kSourceSize - 10;
  drag.sourceX = left + kSourceSize / 2;
  drag.sourceY = top + kSourceSize / 2;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kSourceSize, kSourceSize);
  gtk_window_move(GTK_WINDOW(window), left, top);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_target_list_add_text_targets(targets, 1);
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  gtk_drag_source_set_target_list(source, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(onDragDataGet), &drag);
  g_signal_connect(source, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer user) {
                     finish(*static_cast<Drag*>(user), "dropped");
                   }),
                   &drag);
  g_signal_connect(source, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) -> gboolean {
                     finish(*static_cast<Drag*>(user), "not accepted");
                     return TRUE;
                   }),
                   &drag);
  gtk_widget_show_all(window);
  // Once the window is on screen, drive the pointer; give up after 20 s.
  g_timeout_add(300, [](gpointer data) -> gboolean {
    g_timeout_add(40, nextStep, data);
    return G_SOURCE_REMOVE;
  }, &drag);
  g_timeout_add_seconds(20, [](gpointer data) -> gboolean {
    finish(*static_cast<Drag*>(data), nullptr);
    return G_SOURCE_REMOVE;
  }, &drag);
  gtk_main();
  if (!drag.result) {
    std::fprintf(stderr, "velmo-drag-source: the drag never ended\n");
    return 1;
  }
  std::printf("%s\n", drag.result);
  return 0;
}
