// The GNOME family's setting: org.gnome.system.proxy, mode "auto" with "autoconfig-url".
// GSettings picks its backend as every desktop program does (dconf on a desktop; the keyfile
// backend when GSETTINGS_BACKEND=keyfile, which the tests use).
#include "desktop_proxy.hpp"

#include <gio/gio.h>

namespace pac {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

class GSettingsStore : public Store {
 public:
  explicit GSettingsStore(GSettings* s) : s_(s) {}

  std::optional<std::string> Show(std::string*) override {
    if (Get("mode") != "auto") return std::string();
    return Get("autoconfig-url");
  }

  bool On(const std::string& url, std::string* error) override {
    // Both keys change in one step, so a reader never sees the mode without the address.
    g_settings_delay(s_.get());
    const bool ok = g_settings_set_string(s_.get(), "autoconfig-url", url.c_str()) &&
                    g_settings_set_string(s_.get(), "mode", "auto");
    return Finish(ok, error);
  }

  bool Off(const std::string& prefix, std::string* error) override {
    const std::string url = Get("autoconfig-url");
    if (url.compare(0, prefix.size(), prefix) != 0) return true;
    g_settings_delay(s_.get());
    bool ok = g_settings_set_string(s_.get(), "autoconfig-url", "");
    // A manual proxy the user chose stays; only the script's mode goes.
    if (Get("mode") == "auto") ok = ok && g_settings_set_string(s_.get(), "mode", "none");
    return Finish(ok, error);
  }

 private:
  std::string Get(const char* key) {
    gchar* v = g_settings_get_string(s_.get(), key);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }

  bool Finish(bool ok, std::string* error) {
    if (!ok) {
      g_settings_revert(s_.get());
      *error = std::string("the keys of ") + kSchema + " are not writable";
      return false;
    }
    g_settings_apply(s_.get());
    // The process ends next: the backend must have written the change by then.
    g_settings_sync();
    return true;
  }

  std::unique_ptr<GSettings, Unref> s_;
};

}  // namespace

std::unique_ptr<Store> NewGSettingsStore(std::string* error) {
  // g_settings_new aborts on an unknown schema; look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) {
    *error = std::string("the GSettings schema ") + kSchema +
             " is not installed (package gsettings-desktop-schemas)";
    return nullptr;
  }
  GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return std::make_unique<GSettingsStore>(s);
}

}  // namespace pac
