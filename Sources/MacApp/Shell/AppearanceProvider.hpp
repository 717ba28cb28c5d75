#pragma once

// The desktop's appearance as the application draws it: dark, light or none (none draws light), and whether the
// user asked for less motion. Qt 6.4 has no colour-scheme API, so the provider asks, in this order, and the first
// that answers decides:
//   1. a test's override, set through `setOverride` (never from the environment);
//   2. the XDG desktop portal's "org.freedesktop.appearance" "color-scheme" over the session bus (1 dark, 2 light,
//      0 no preference), kept current by the portal's SettingChanged signal;
//   3. GNOME's "org.gnome.desktop.interface" "color-scheme" through GIO ("prefer-dark", "prefer-light"), the schema
//      and the key looked up first (older schemas lack the key, and GSettings aborts on an unknown one);
//   4. the application palette's window lightness (a dark window colour is a dark theme).
// Reduce motion is the same provider's: an override, else GNOME's "enable-animations" false.
//
//     auto& appearance = AppearanceProvider::shared();
//     QObject::connect(&appearance, &AppearanceProvider::changed, view, [&] { redraw(appearance.dark()); });
//
// Lives on the GUI thread; `changed` is emitted there whenever any source may have changed its answer.

#include <QtCore/QObject>
#include <QtDBus/QDBusMessage>

#include <filesystem>
#include <optional>

#include "MacApp/SystemProxy/GSettingsHandles.hpp"

namespace tovek {

class AppearanceProvider final : public QObject {
    Q_OBJECT
public:
    enum class Scheme { none, light, dark };
    enum class Source { override, portal, gnome, palette, none };

    // Where the provider reads the desktop from: the portal on the session bus, GNOME's settings from the default
    // backend or from a keyfile (tests).
    struct Desktop {
        bool portal = true;
        bool gnome = true;
        std::optional<std::filesystem::path> gnomeKeyfile;
    };

    explicit AppearanceProvider(Desktop desktop, QObject* parent = nullptr);
    ~AppearanceProvider() override;

    // The application's one provider, reading the real desktop; made on first use, on the GUI thread.
    static AppearanceProvider& shared();

    Scheme scheme() const;
    Source source() const;
    bool dark() const { return scheme() == Scheme::dark; }
    bool reduceMotion() const;

    // A test's answer in place of the desktop's; std::nullopt gives the desktop back.
    void setOverride(std::optional<Scheme> scheme);
    void setReduceMotionOverride(std::optional<bool> reduce);

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void portalSettingChanged(const QDBusMessage& signal);

private:
    void askPortal();
    void readGnome();
    static void gnomeChanged(GSettings* settings, const char* key, gpointer self);

    std::optional<Scheme> override_;
    std::optional<bool> reduceOverride_;
    std::optional<Scheme> portal_;
    std::optional<Scheme> gnome_;
    std::optional<bool> gnomeAnimations_;
    GObjectPtr<GSettings> interface_;
    unsigned long gnomeHandler_ = 0;
};

}  // namespace tovek
