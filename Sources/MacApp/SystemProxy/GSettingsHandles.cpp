/*
 * Looks a schema up before any GSettings object is made, so a missing schema becomes null, and
 * reads keys into values the caller owns.
 */
#include "MacApp/SystemProxy/GSettingsHandles.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

namespace tovek {

GObjectPtr<GSettings> openSettings(const char* schema, const std::optional<std::filesystem::path>& keyfile) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // GLib gives no default source when it finds no compiled schemas at all.
    if (source == nullptr) return nullptr;
    // TRUE makes the lookup search the parent sources as well.
    std::unique_ptr<GSettingsSchema, SchemaDeleter> found(g_settings_schema_source_lookup(source, schema, TRUE));
    if (!found) return nullptr;
    GObjectPtr<GSettingsBackend> backend;
    // Without a keyfile the backend stays null, which g_settings_new_full takes as the default
    // one.
    if (keyfile) backend.reset(g_keyfile_settings_backend_new(keyfile->c_str(), "/", nullptr));
    return GObjectPtr<GSettings>(g_settings_new_full(found.get(), backend.get(), nullptr));
}

bool hasKey(GSettings* settings, const char* key) {
    GSettingsSchema* schema = nullptr;
    // g_object_get hands out a new reference, so it is released below.
    g_object_get(settings, "settings-schema", &schema, nullptr);
    if (schema == nullptr) return false;
    const bool has = g_settings_schema_has_key(schema, key) != FALSE;
    g_settings_schema_unref(schema);
    return has;
}

std::string stringKey(GSettings* settings, const char* key) {
    std::unique_ptr<gchar, TextDeleter> value(g_settings_get_string(settings, key));
    return value ? std::string(value.get()) : std::string();
}

}  // namespace tovek
