#pragma once

// Owning handles for the GLib and GIO objects the application reads desktop settings with, and the one way it
// opens a GSettings schema: looked up first, since GSettings aborts the process on a schema that is not installed.
//
//     GObjectPtr<GSettings> settings = openSettings("org.gnome.desktop.interface", std::nullopt);
//     if (settings && hasKey(settings.get(), "color-scheme")) ...

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace tovek {

template <class T>
struct GObjectDeleter {
    void operator()(T* object) const noexcept {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct VariantDeleter {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
struct StrvDeleter {
    void operator()(gchar** list) const noexcept { g_strfreev(list); }
};
struct SchemaDeleter {
    void operator()(GSettingsSchema* schema) const noexcept { g_settings_schema_unref(schema); }
};
struct UriDeleter {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
struct TextDeleter {
    void operator()(gchar* text) const noexcept { g_free(text); }
};

// The settings of `schema` from the default backend, or from a keyfile backend over `keyfile` (tests); null when
// the schema is not installed.
GObjectPtr<GSettings> openSettings(const char* schema, const std::optional<std::filesystem::path>& keyfile);
// Whether the settings' schema has `key` (older schemas lack newer keys, and reading one aborts too).
bool hasKey(GSettings* settings, const char* key);
// A string key's value; empty when unset.
std::string stringKey(GSettings* settings, const char* key);

}  // namespace tovek
