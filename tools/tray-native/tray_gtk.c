/* The desktop build of the native tray library, on GTK 3. Where a StatusNotifierItem host
 * listens on the session bus (most current desktops) the icon is an Ayatana AppIndicator;
 * elsewhere it is the classic X11 tray icon (GtkStatusIcon), which hosts such as trayer,
 * stalonetray and older panels draw.
 *
 * Every call from the program is queued to the GTK main context with the same priority, so
 * they run on the loop's thread in the order they were made and never wait for it. */
#include "tray_native.h"

/* GtkStatusIcon is deprecated in GTK 3 and still the only way to reach an X11 tray host. */
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <glib/gstdio.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static mv_tray_callback cb_ready, cb_exit, cb_selected;
static GtkWidget* menu;
static GHashTable* items; /* id -> GtkWidget* (menu items and separators) */
static GtkStatusIcon* status_icon;
static AppIndicator* indicator;
static GdkPixbuf* icon_pixbuf; /* the latest icon, for whichever form is made */
static char* tooltip;
static char* indicator_png; /* AppIndicator takes a file path: the latest icon as PNG */

static char* utf8(const uint16_t* s) {
  if (!s) return g_strdup("");
  char* out = g_utf16_to_utf8((const gunichar2*)s, -1, NULL, NULL, NULL);
  return out ? out : g_strdup("");
}

/* ---- queued calls -------------------------------------------------------------------- */

typedef struct {
  int kind;
  int32_t id;
  char* title;
  char* tooltip;
  int32_t disabled, checked;
  GBytes* image;
} Call;

enum { CALL_QUIT, CALL_ICON, CALL_TOOLTIP, CALL_ITEM, CALL_SEPARATOR, CALL_HIDE };

static void run_call(Call* c);

static gboolean run_call_idle(gpointer data) {
  Call* c = data;
  run_call(c);
  g_free(c->title);
  g_free(c->tooltip);
  if (c->image) g_bytes_unref(c->image);
  g_free(c);
  return G_SOURCE_REMOVE;
}

static void queue_call(Call* c) {
  /* One priority for all, so the idle sources run in the order they were added. */
  g_idle_add_full(G_PRIORITY_DEFAULT, run_call_idle, c, NULL);
}

static Call* new_call(int kind) {
  Call* c = g_new0(Call, 1);
  c->kind = kind;
  return c;
}

/* ---- the icon ------------------------------------------------------------------------ */

static void show_icon(void) {
  if (!icon_pixbuf) return;
  if (status_icon) gtk_status_icon_set_from_pixbuf(status_icon, icon_pixbuf);
  if (indicator) {
    char* path = NULL;
    int fd = g_file_open_tmp("mvtray-icon-XXXXXX.png", &path, NULL);
    if (fd < 0) return;
    close(fd);
    if (!gdk_pixbuf_save(icon_pixbuf, path, "png", NULL, NULL)) {
      g_unlink(path);
      g_free(path);
      return;
    }
    app_indicator_set_icon_full(indicator, path, tooltip ? tooltip : "");
    if (indicator_png) g_unlink(indicator_png);
    g_free(indicator_png);
    indicator_png = path;
  }
}

static void set_icon_bytes(GBytes* bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gsize n = 0;
  const guchar* data = g_bytes_get_data(bytes, &n);
  GError* err = NULL;
  if (gdk_pixbuf_loader_write(loader, data, n, &err) && gdk_pixbuf_loader_close(loader, &err)) {
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) {
      if (icon_pixbuf) g_object_unref(icon_pixbuf);
      icon_pixbuf = g_object_ref(pb);
      show_icon();
    }
  } else {
    fprintf(stderr, "tray: cannot read icon: %s\n", err ? err->message : "unknown format");
    g_clear_error(&err);
    gdk_pixbuf_loader_close(loader, NULL);
  }
  g_object_unref(loader);
}

static void set_tooltip(const char* text) {
  g_free(tooltip);
  tooltip = g_strdup(text);
  if (status_icon) gtk_status_icon_set_tooltip_text(status_icon, tooltip);
  if (indicator) app_indicator_set_title(indicator, tooltip);
}

/* ---- the menu ------------------------------------------------------------------------ */

static void on_activate(GtkMenuItem* item, gpointer data) {
  (void)item;
  if (cb_selected) cb_selected((uintptr_t)GPOINTER_TO_INT(data));
}

static void update_item(Call* c) {
  GtkWidget* w = g_hash_table_lookup(items, GINT_TO_POINTER(c->id));
  /* A check mark needs a check item: an item that gains one is replaced where it stands. */
  if (w && c->checked && !GTK_IS_CHECK_MENU_ITEM(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    int pos = g_list_index(children, w);
    g_list_free(children);
    gtk_container_remove(GTK_CONTAINER(menu), w);
    w = gtk_check_menu_item_new();
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), w, pos);
    g_signal_connect(w, "activate", G_CALLBACK(on_activate), GINT_TO_POINTER(c->id));
    g_hash_table_replace(items, GINT_TO_POINTER(c->id), w);
  }
  if (!w) {
    w = c->checked ? gtk_check_menu_item_new() : gtk_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    g_signal_connect(w, "activate", G_CALLBACK(on_activate), GINT_TO_POINTER(c->id));
    g_hash_table_replace(items, GINT_TO_POINTER(c->id), w);
  }
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), c->title);
  gtk_widget_set_tooltip_text(w, c->tooltip[0] ? c->tooltip : NULL);
  gtk_widget_set_sensitive(w, !c->disabled);
  if (GTK_IS_CHECK_MENU_ITEM(w)) {
    /* Setting the mark must not look like a click. */
    g_signal_handlers_block_by_func(w, G_CALLBACK(on_activate), GINT_TO_POINTER(c->id));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), c->checked);
    g_signal_handlers_unblock_by_func(w, G_CALLBACK(on_activate), GINT_TO_POINTER(c->id));
  }
  gtk_widget_show(w);
}

static void run_call(Call* c) {
  switch (c->kind) {
    case CALL_QUIT:
      gtk_main_quit();
      break;
    case CALL_ICON:
      set_icon_bytes(c->image);
      break;
    case CALL_TOOLTIP:
      set_tooltip(c->title);
      break;
    case CALL_ITEM:
      update_item(c);
      break;
    case CALL_SEPARATOR: {
      GtkWidget* w = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      gtk_widget_show(w);
      g_hash_table_replace(items, GINT_TO_POINTER(c->id), w);
      break;
    }
    case CALL_HIDE: {
      GtkWidget* w = g_hash_table_lookup(items, GINT_TO_POINTER(c->id));
      if (w) gtk_widget_hide(w);
      break;
    }
  }
}

/* ---- the loop ------------------------------------------------------------------------ */

static void popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  (void)icon, (void)button, (void)time, (void)data;
  gtk_menu_popup_at_pointer(GTK_MENU(menu), NULL);
}

static void popup_menu_left(GtkStatusIcon* icon, gpointer data) {
  popup_menu(icon, 1, gtk_get_current_event_time(), data);
}

/* Whether a StatusNotifierItem host is there to show an AppIndicator. Without a session bus
 * address nothing is asked: GLib would otherwise try to start a bus of its own. */
static gboolean have_notifier_host(void) {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return FALSE;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return FALSE;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, NULL, NULL);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

static gboolean announce_ready(gpointer data) {
  (void)data;
  if (cb_ready) cb_ready(0);
  return G_SOURCE_REMOVE;
}

EXPORT void nativeLoop(mv_tray_callback ready, mv_tray_callback on_exit, mv_tray_callback selected) {
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "tray: cannot open the display\n");
    return;
  }
  cb_ready = ready;
  cb_exit = on_exit;
  cb_selected = selected;
  items = g_hash_table_new(g_direct_hash, g_direct_equal);
  menu = gtk_menu_new();
  g_object_ref_sink(menu);

  if (have_notifier_host()) {
    indicator = app_indicator_new("moravel", "network-offline", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
  } else {
    status_icon = gtk_status_icon_new();
    gtk_status_icon_set_title(status_icon, "moravel");
    g_signal_connect(status_icon, "popup-menu", G_CALLBACK(popup_menu), NULL);
    g_signal_connect(status_icon, "activate", G_CALLBACK(popup_menu_left), NULL);
  }
  /* After the calls queued so far, so the first look is complete when the program hears. */
  g_idle_add_full(G_PRIORITY_DEFAULT, announce_ready, NULL, NULL);

  gtk_main();

  if (status_icon) {
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(status_icon);
    status_icon = NULL;
  }
  if (indicator) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = NULL;
  }
  if (indicator_png) {
    g_unlink(indicator_png);
    g_clear_pointer(&indicator_png, g_free);
  }
  /* Let the display learn that the icon went before the program goes on. */
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (cb_exit) cb_exit(0);
}

EXPORT void quit(void) { queue_call(new_call(CALL_QUIT)); }

EXPORT void setIcon(const uint16_t* path) {
  char* p = utf8(path);
  gchar* data = NULL;
  gsize n = 0;
  GError* err = NULL;
  if (!g_file_get_contents(p, &data, &n, &err)) {
    fprintf(stderr, "tray: cannot read icon file %s: %s\n", p, err->message);
    g_error_free(err);
    g_free(p);
    return;
  }
  g_free(p);
  Call* c = new_call(CALL_ICON);
  c->image = g_bytes_new_take(data, n);
  queue_call(c);
}

EXPORT void setTooltip(const uint16_t* text) {
  Call* c = new_call(CALL_TOOLTIP);
  c->title = utf8(text);
  queue_call(c);
}

EXPORT void add_or_update_menu_item(int32_t id, const uint16_t* title, const uint16_t* tip,
                                    int32_t disabled, int32_t checked) {
  Call* c = new_call(CALL_ITEM);
  c->id = id;
  c->title = utf8(title);
  c->tooltip = utf8(tip);
  c->disabled = disabled != 0;
  c->checked = checked != 0;
  queue_call(c);
}

EXPORT void add_separator(int32_t id) {
  Call* c = new_call(CALL_SEPARATOR);
  c->id = id;
  queue_call(c);
}

EXPORT void hide_menu_item(int32_t id) {
  Call* c = new_call(CALL_HIDE);
  c->id = id;
  queue_call(c);
}
