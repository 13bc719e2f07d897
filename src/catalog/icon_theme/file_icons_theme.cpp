// The MIME database's description and the icon theme's 32 px icon of a file type, as a module
// of its own ("fennel-crag-icons.so") that file_icons loads at its first lookup, so that GTK is
// loaded only by a run that shows file types. Self-contained: it uses GIO and GTK only.
//
//   int fc_icon_theme_lookup(const char* key, char** kind, unsigned char** png, size_t* size)
// key: a lower-case extension, "/" for a folder or "" for a file without one. Sets `kind` (the
// description, UTF-8, null when the type is not known) and `png` / `size` (the icon as a PNG,
// null when there is none); both are freed with fc_icon_theme_free. Answers 0 when the lookup
// failed as a whole.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace {

// The icon theme of our own, independent of any display, pinned to one theme.
GtkIconTheme* theme() {
  static GtkIconTheme* t = [] {
    GtkIconTheme* th = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(th, "Adwaita");
    return th;
  }();
  return t;
}

void png_icon(const char* content_type, unsigned char** png, size_t* size) {
  GIcon* icon = g_content_type_get_icon(content_type);
  if (!icon) return;
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme(), icon, 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) info = gtk_icon_theme_lookup_icon(theme(), "text-x-generic", 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info) {
    GError* error = nullptr;
    GdkPixbuf* pix = gtk_icon_info_load_icon(info, &error);
    if (pix) {
      gchar* buf = nullptr;
      gsize n = 0;
      if (gdk_pixbuf_save_to_buffer(pix, &buf, &n, "png", &error, nullptr)) {
        *png = reinterpret_cast<unsigned char*>(buf);
        *size = n;
      }
      g_object_unref(pix);
    }
    if (error) g_error_free(error);
    g_object_unref(info);
  }
  g_object_unref(icon);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fc_icon_theme_lookup(const char* key, char** kind,
                                                                           unsigned char** png, size_t* size) {
  *kind = nullptr;
  *png = nullptr;
  *size = 0;
  std::string k = key ? key : "";
  std::string type;
  bool known = true;
  if (k.empty()) {
    type = "application/octet-stream";
  } else if (k == "/") {
    type = "inode/directory";
  } else {
    gboolean uncertain = FALSE;
    gchar* guess = g_content_type_guess(("x." + k).c_str(), nullptr, 0, &uncertain);
    if (!guess) return 0;
    type = guess;
    g_free(guess);
    if (uncertain) {
      known = false;
      type = "application/octet-stream";
    }
  }
  if (!k.empty() && known) *kind = g_content_type_get_description(type.c_str());
  png_icon(type.c_str(), png, size);
  return 1;
}

extern "C" __attribute__((visibility("default"))) void fc_icon_theme_free(void* p) { g_free(p); }
