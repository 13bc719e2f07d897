#include "catalog/file_icons.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/command.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "shell/core/host.hpp"
#include "thumbstore/thumbstore.hpp"

#if FC_HAVE_GTK
#include <gio/gio.h>
#include <gtk/gtk.h>
#endif

namespace fc::file_icons {

namespace {

std::mutex g_mu;
std::map<std::string, FileTypeInfo>* g_cache = nullptr;  // created on first use, never freed
std::atomic<size_t> g_lookups{0};

// The first character upper-cased by the full mapping (one character may become several).
std::string upper_first(const std::string& s) {
  if (s.empty()) return s;
  char32_t cp;
  size_t n = decode_utf8(s, 0, cp);
  if (n == 0) return s;
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(s.substr(0, n));
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  return out + s.substr(n);
}

#if FC_HAVE_GTK
// The icon theme of our own, independent of any display, pinned to one theme.
GtkIconTheme* theme() {
  static GtkIconTheme* t = [] {
    GtkIconTheme* th = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(th, "Adwaita");
    return th;
  }();
  return t;
}

std::optional<std::string> png_icon(const char* content_type) {
  GIcon* icon = g_content_type_get_icon(content_type);
  if (!icon) return std::nullopt;
  std::optional<std::string> out;
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme(), icon, 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) info = gtk_icon_theme_lookup_icon(theme(), "text-x-generic", 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info) {
    GError* error = nullptr;
    GdkPixbuf* pix = gtk_icon_info_load_icon(info, &error);
    if (pix) {
      gchar* buf = nullptr;
      gsize size = 0;
      if (gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", &error, nullptr)) {
        out = "data:image/png;base64," + thumbstore::detail::b64_encode(std::string_view(buf, size));
        g_free(buf);
      }
      g_object_unref(pix);
    }
    if (error) g_error_free(error);
    g_object_unref(info);
  }
  g_object_unref(icon);
  return out;
}
#endif

}  // namespace

json to_json(const FileTypeInfo& i) {
  json j = json::object();
  j["icon"] = i.icon ? json(*i.icon) : json(nullptr);
  j["kind"] = i.kind ? json(*i.kind) : json(nullptr);
  return j;
}

bool accepted_key(std::string_view k) {
  if (k == "/" || k.empty()) return true;
  if (k.size() > kMaxKeyBytes) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

size_t lookups_made() { return g_lookups.load(); }

namespace imp {

std::optional<FileTypeInfo> lookup(const std::string& key) {
  g_lookups.fetch_add(1);
#if FC_HAVE_GTK
  try {
    FileTypeInfo info;
    std::string type;
    bool known = true;
    if (key.empty()) {
      type = "application/octet-stream";
    } else if (key == "/") {
      type = "inode/directory";
    } else {
      gboolean uncertain = FALSE;
      gchar* guess = g_content_type_guess(("x." + key).c_str(), nullptr, 0, &uncertain);
      if (!guess) return std::nullopt;
      type = guess;
      g_free(guess);
      if (uncertain) {
        known = false;
        type = "application/octet-stream";
      }
    }
    if (!key.empty() && known) {
      if (gchar* d = g_content_type_get_description(type.c_str())) {
        info.kind = upper_first(utf8_lossy(d));
        g_free(d);
      }
    }
    info.icon = png_icon(type.c_str());
    return info;
  } catch (const std::exception& e) {
    log::info("file_icons", "[file_icons] looking up \"" + key + "\" raised: " + e.what());
    return std::nullopt;
  }
#else
  (void)key;
  return std::nullopt;
#endif
}

}  // namespace imp

json file_type_icons(const std::vector<std::string>& keys) {
  std::lock_guard lk(g_mu);
  if (!g_cache) g_cache = new std::map<std::string, FileTypeInfo>();
  json out = json::object();
  size_t n = std::min(keys.size(), kMaxKeys);
  for (size_t i = 0; i < n; ++i) {
    std::string key = ascii_lower(keys[i]);
    if (!accepted_key(key) || out.contains(key)) continue;
    if (auto it = g_cache->find(key); it != g_cache->end()) {
      out[key] = to_json(it->second);
      continue;
    }
    auto info = imp::lookup(key);
    if (!info) continue;
    (*g_cache)[key] = *info;
    out[key] = to_json(*info);
  }
  return out;
}

namespace {

app::CommandResult file_type_icons_cmd(const app::Call& c) {
  if (c.host && !c.host->on_main_thread()) {
    log::warn("file_icons", "[file_icons] called off the main thread; answering nothing");
    return json::object();
  }
  return file_type_icons(c.arg<std::vector<std::string>>("keys"));
}

}  // namespace

FC_COMMANDS({{"file_type_icons", file_type_icons_cmd}});

}  // namespace fc::file_icons
