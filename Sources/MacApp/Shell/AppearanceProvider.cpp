/*
 * Keeps the latest answer of the override, the portal and GNOME in an optional each, and works out
 * the result only when asked: source() picks the first one filled and scheme() reads it, with the
 * palette read live. News arrives through D-Bus, the GSettings "changed" callback and the palette
 * event. Each route ends in changed(), which carries no value and may come without a different
 * result, so listeners ask again.
 */
#include "MacApp/Shell/AppearanceProvider.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

#include <string_view>

namespace tovek {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceSpace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
constexpr const char* interfaceSchema = "org.gnome.desktop.interface";

// The portal wraps a Read answer in a variant inside a variant (ReadOne and the signal in one): unwrap them all.
QVariant unwrapped(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

// An empty result means the portal has no say, and the next source decides. A variant holding a
// variant holding 1 gives dark; an answer that is no number gives nothing.
std::optional<AppearanceProvider::Scheme> portalScheme(const QVariant& answer) {
    bool ok = false;
    const uint value = unwrapped(answer).toUInt(&ok);
    if (!ok) return std::nullopt;
    if (value == 1) return AppearanceProvider::Scheme::dark;
    if (value == 2) return AppearanceProvider::Scheme::light;
    return std::nullopt;  // 0: no preference, and values a newer portal may add
}

}  // namespace

AppearanceProvider::AppearanceProvider(Desktop desktop, QObject* parent) : QObject(parent) {
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    if (desktop.gnome) {
        interface_ = openSettings(interfaceSchema, desktop.gnomeKeyfile);
        if (interface_) {
            // Connected before readGnome() because GSettings promises the signal only for keys
            // read while a handler is attached. The id is kept for the destructor.
            gnomeHandler_ =
                g_signal_connect(interface_.get(), "changed", G_CALLBACK(&AppearanceProvider::gnomeChanged), this);
            readGnome();
        }
    }
    if (desktop.portal) askPortal();
}

AppearanceProvider::~AppearanceProvider() {
    // The handler holds a raw pointer to this object, so it must be gone before the object is,
    // even if something else still references the settings.
    if (interface_ && gnomeHandler_ != 0) g_signal_handler_disconnect(interface_.get(), gnomeHandler_);
}

AppearanceProvider& AppearanceProvider::shared() {
    // The first call fixes the parent, so it belongs after the application object is made, which
    // then owns the provider.
    static AppearanceProvider* provider = new AppearanceProvider(Desktop{}, QCoreApplication::instance());
    return *provider;
}

void AppearanceProvider::askPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the Read is sent, so a change made while the answer is under way is not
    // missed. The slot is found by its name and signature at run time.
    bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("Read"));
    read << appearanceSpace << colorSchemeKey;
    // Asked without blocking: until the portal answers (or when there is none) the later sources decide.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        // Deleted later because the watcher is still emitting its own signal here.
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // An error reply, as when no portal runs, leaves portal_ as it was and emits nothing.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        portal_ = portalScheme(reply.arguments().constFirst());
        Q_EMIT changed();
    });
}

void AppearanceProvider::portalSettingChanged(const QDBusMessage& signal) {
    // (namespace, key, value): other settings and malformed signals change nothing.
    const QVariantList arguments = signal.arguments();
    if (arguments.size() != 3 || arguments[0].toString() != appearanceSpace ||
        arguments[1].toString() != colorSchemeKey)
        return;
    // A change to 0 empties portal_, which hands the decision to GNOME or the palette.
    portal_ = portalScheme(arguments[2]);
    Q_EMIT changed();
}

void AppearanceProvider::readGnome() {
    // Both are cleared first, so a missing key or a value such as "default" leaves no earlier
    // answer behind.
    gnome_.reset();
    gnomeAnimations_.reset();
    GSettings* settings = interface_.get();
    if (hasKey(settings, "color-scheme")) {
        const std::string value = stringKey(settings, "color-scheme");
        if (value == "prefer-dark") gnome_ = Scheme::dark;
        if (value == "prefer-light") gnome_ = Scheme::light;
    }
    if (hasKey(settings, "enable-animations")) {
        gnomeAnimations_ = g_settings_get_boolean(settings, "enable-animations") != FALSE;
    }
}

void AppearanceProvider::gnomeChanged(GSettings*, const char* key, gpointer self) {
    const std::string_view name = key ? key : "";
    // The signal fires for other keys of the schema too, and those need no redraw.
    if (name != "color-scheme" && name != "enable-animations") return;
    auto* provider = static_cast<AppearanceProvider*>(self);
    provider->readGnome();
    Q_EMIT provider->changed();
}

AppearanceProvider::Source AppearanceProvider::source() const {
    if (override_) return Source::override;
    if (portal_) return Source::portal;
    if (gnome_) return Source::gnome;
    // The palette needs a QGuiApplication; under a plain QCoreApplication, or none, there is no
    // source left.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return Source::palette;
    return Source::none;
}

AppearanceProvider::Scheme AppearanceProvider::scheme() const {
    switch (source()) {
        case Source::override:
            return *override_;
        case Source::portal:
            return *portal_;
        case Source::gnome:
            return *gnome_;
        case Source::palette:
            // Lightness runs from 0 to 255 and is split at the middle: a window colour of #202020
            // has 32 and is dark, #F0F0F0 has 240 and is light.
            return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Scheme::dark : Scheme::light;
        case Source::none:
            break;
    }
    return Scheme::none;
}

bool AppearanceProvider::reduceMotion() const {
    if (reduceOverride_) return *reduceOverride_;
    // Without an answer from GNOME motion stays on; only an explicit false reduces it.
    return gnomeAnimations_.has_value() && !*gnomeAnimations_;
}

void AppearanceProvider::setOverride(std::optional<Scheme> scheme) {
    override_ = scheme;
    Q_EMIT changed();
}

void AppearanceProvider::setReduceMotionOverride(std::optional<bool> reduce) {
    reduceOverride_ = reduce;
    Q_EMIT changed();
}

bool AppearanceProvider::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application object sees the events of other objects as well, hence the test
    // of watched.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        Q_EMIT changed();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tovek
