/*
 * Turns a list of type keys into a JSON object of icons and kind names. The command hands the list
 * to file_type_icons, which lower-cases, filters and deduplicates the keys, answers from a
 * process-wide map where it can and sends the rest to imp::lookup. That function calls through
 * pointers taken from a separately loaded module and copies the results before handing the
 * module's buffers back. One mutex is held for a whole batch, so the map is touched by one batch
 * at a time.
 */
#include "catalog/file_icons.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "commands/command.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "shell/core/host.hpp"
#include "thumbstore/thumbstore.hpp"

#include <dlfcn.h>

#include "shell/core/backends.hpp"

namespace fc::file_icons {

namespace {

std::mutex g_mu;
std::map<std::string, FileTypeInfo>* g_cache = nullptr;  // created on first use, never freed
std::atomic<size_t> g_lookups{0};

// The first character upper-cased by the full mapping (one character may become several).
[[maybe_unused]] std::string upper_first(const std::string& s) {
  if (s.empty()) return s;
  char32_t cp;
  size_t n = decode_utf8(s, 0, cp);
  if (n == 0) return s;
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(s.substr(0, n));
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  // The mapped character may differ in length from the original: "ßa" splits at n = 2 bytes and
  // comes back as "SSa".
  return out + s.substr(n);
}

#if FC_HAVE_ICON_THEME
// The MIME database and the icon theme come from a module of their own (src/catalog/
// file_icons_theme.cpp, "fennel-crag-icons.so"), loaded at the first lookup: GTK is then loaded
// by a run that shows file types, never at every start.
using ThemeLookup = int (*)(const char* key, char** kind, unsigned char** png, size_t* png_size);
using ThemeFree = void (*)(void*);
struct Theme {
  ThemeLookup lookup = nullptr;
  ThemeFree release = nullptr;
};
const Theme& theme() {
  // The initialiser runs once, so a failed load is remembered too: later lookups find a null
  // pointer and answer nothing without trying dlopen again.
  static const Theme t = [] {
    Theme out;
    const auto path = shell::backend_module_path("icons");
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      log::warn("file_icons", "[file_icons] the icon theme could not be loaded: " + std::string(why ? why : "?"));
      return out;
    }
    out.lookup = reinterpret_cast<ThemeLookup>(dlsym(h, "fc_icon_theme_lookup"));
    out.release = reinterpret_cast<ThemeFree>(dlsym(h, "fc_icon_theme_free"));
    // Results could not be freed without the release function, so lookup is disabled as well and
    // callers need to test lookup alone.
    if (!out.release) out.lookup = nullptr;
    return out;
  }();
  return t;
}
#endif

}  // namespace

void to_json(json& j, const FileTypeInfo& i) {
  j = json::object();
  j["icon"] = i.icon ? json(*i.icon) : json(nullptr);
  j["kind"] = i.kind ? json(*i.kind) : json(nullptr);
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
#if FC_HAVE_ICON_THEME
  const Theme& t = theme();
  if (!t.lookup) return std::nullopt;
  char* kind = nullptr;
  unsigned char* png = nullptr;
  size_t png_size = 0;
  if (!t.lookup(key.c_str(), &kind, &png, &png_size)) return std::nullopt;
  FileTypeInfo info;
  if (kind) info.kind = upper_first(utf8_lossy(kind));
  if (png) {
    info.icon = "data:image/png;base64," +
                thumbstore::detail::b64_encode(std::string_view(reinterpret_cast<const char*>(png), png_size));
  }
  // Both buffers were copied above. Either may be null, which the module's g_free accepts.
  t.release(kind);
  t.release(png);
  return info;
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
  // The cap counts raw positions, so rejected and repeated keys use up places too.
  size_t n = std::min(keys.size(), kMaxKeys);
  for (size_t i = 0; i < n; ++i) {
    std::string key = ascii_lower(keys[i]);
    if (!accepted_key(key) || out.contains(key)) continue;
    if (auto it = g_cache->find(key); it != g_cache->end()) {
      out[key] = json(it->second);
      continue;
    }
    auto info = imp::lookup(key);
    // A failure is not cached: the key is left out of this answer and looked up again in the next
    // batch.
    if (!info) continue;
    (*g_cache)[key] = *info;
    out[key] = json(*info);
  }
  return out;
}

namespace {

app::CommandResult file_type_icons_cmd(const app::Call& c) {
  // Without a host the thread check is skipped.
  if (c.host && !c.host->on_main_thread()) {
    log::warn("file_icons", "[file_icons] called off the main thread; answering nothing");
    return json::object();
  }
  return file_type_icons(c.arg<std::vector<std::string>>("keys"));
}

}  // namespace

FC_COMMANDS({{"file_type_icons", file_type_icons_cmd, app::kMain}});

}  // namespace fc::file_icons
