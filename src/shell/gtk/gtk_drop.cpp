// Files dragged onto a window from other programs: taken from the web view, which would hand the
// page nameless File objects, and reported to the page as drag events with local paths. What the
// shell does not take (drags inside the page, drags without a file list) reaches the web view as
// before.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "shell/file_drop.hpp"
#include "shell/gtk/gtk_internal.hpp"

namespace orvik::gtk {
namespace {

struct DropState {
  GtkShellWindow* window = nullptr;
  bool active = false;        // an outside drag is over the view
  bool awaiting_data = false;  // a drop asked for the file list
};

std::vector<std::string> gtk_drop_offered_targets(GdkDragContext* context) {
  std::vector<std::string> names;
  for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
    names.emplace_back(name);
    g_free(name);
  }
  return names;
}

bool takes(GdkDragContext* context) {
  return shell_takes_drag(gtk_drag_get_source_widget(context) != nullptr, gtk_drop_offered_targets(context));
}

OrderedJson payload_of(const std::vector<std::string>& paths) {
  OrderedJson list = OrderedJson::array();
  for (const auto& path : paths) list.push_back(path);
  OrderedJson payload = OrderedJson::object();
  payload["paths"] = std::move(list);
  return payload;
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!takes(context)) return FALSE;
  if (!state->active) {
    state->active = true;
    state->window->deliver_event(kDragEnterEvent, payload_of({}));
  }
  state->window->deliver_event(kDragOverEvent, payload_of({}));
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->active) return;
  state->active = false;
  state->window->deliver_event(kDragLeaveEvent, payload_of({}));
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!takes(context)) return FALSE;
  state->awaiting_data = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget.data()), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->awaiting_data) return;
  state->awaiting_data = false;
  state->active = false;
  std::vector<std::string> paths;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  if (bytes && length > 0) {
    paths = local_paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  }
  state->window->deliver_event(kDragDropEvent, payload_of(paths));
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

void install_file_drop(GtkShellWindow* window, WebKitWebView* view) {
  auto* state = new DropState{window};
  GtkWidget* widget = GTK_WIDGET(view);
  // Connected before the view's own handlers run (theirs are the class handlers), so a drag the
  // shell takes never reaches the page as a file drop of its own.
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), state);
  g_object_set_data_full(G_OBJECT(widget), "orvik-file-drop", state, [](gpointer p) { delete static_cast<DropState*>(p); });
}

}  // namespace orvik::gtk
