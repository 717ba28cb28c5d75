// The appearance provider against its real sources: GNOME's interface schema (gsettings-desktop-schemas) over
// GSettings keyfiles in a scratch folder, the XDG desktop portal played by a peer on the run's private session bus,
// the palette; and the tokens that follow it.
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtTest/QSignalSpy>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Design/OffscreenApplication.hpp"
#include "MacApp/Shell/AppearanceProvider.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

using Scheme = AppearanceProvider::Scheme;
using Source = AppearanceProvider::Source;

// The file name carries a hash of the values, so rows with different settings in one folder get
// separate files, while equal values write the same file again. Empty values leave just the group
// header, which stands for a desktop where nothing is set.
std::filesystem::path keyfile(const testsupport::TemporaryDirectory& folder, const std::string& values) {
    const auto path = folder.path() / ("keyfile-" + std::to_string(std::hash<std::string>()(values)));
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before a provider opens the path.
    std::ofstream(path) << "[org/gnome/desktop/interface]\n" << values;
    return path;
}

// Gives the application a window colour, so the palette's answer is known.
void usePalette(const QColor& window) {
    // Starting from the current palette keeps the other roles. The change is application-wide and
    // outlasts the test, so a test whose result depends on the palette has to set its own first.
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, window);
    QGuiApplication::setPalette(palette);
}

TEST(Appearance, GnomeDecidesWhenItPrefersASchemeAndThePaletteOtherwise) {
    testsupport::TemporaryDirectory folder("tv-appearance");
    struct Row {
        const char* what;
        std::string values;
        QColor window;
        Scheme scheme;
        Source source;
        bool reduceMotion;
    };
    // The first two rows oppose GNOME's choice to the palette, so asking the wrong source gives
    // the wrong scheme. The "animations off" row shows that the two settings are read
    // independently: the keyfile turns motion down while the palette still decides the scheme.
    const Row rows[] = {
        {"prefer-dark on a light palette", "color-scheme='prefer-dark'\n", Qt::white, Scheme::dark, Source::gnome,
         false},
        {"prefer-light on a dark palette", "color-scheme='prefer-light'\n", Qt::black, Scheme::light, Source::gnome,
         false},
        {"default: the dark palette", "color-scheme='default'\n", QColor(0x20, 0x20, 0x20), Scheme::dark,
         Source::palette, false},
        {"nothing set: the light palette", "", QColor(0xEE, 0xEE, 0xEE), Scheme::light, Source::palette, false},
        {"animations off", "enable-animations=false\n", Qt::white, Scheme::light, Source::palette, true},
        {"animations on", "enable-animations=true\ncolor-scheme='prefer-dark'\n", Qt::white, Scheme::dark,
         Source::gnome, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        usePalette(row.window);
        // The portal stays off so that a real one on the session bus cannot outrank the values in
        // the row.
        AppearanceProvider provider({.portal = false, .gnome = true, .gnomeKeyfile = keyfile(folder, row.values)});
        EXPECT_EQ(provider.scheme(), row.scheme);
        EXPECT_EQ(provider.source(), row.source);
        EXPECT_EQ(provider.reduceMotion(), row.reduceMotion);
    }
}

TEST(Appearance, ATestsOverrideBeatsEverySourceUntilItIsTakenBack) {
    testsupport::TemporaryDirectory folder("tv-appearance");
    usePalette(Qt::white);
    AppearanceProvider provider(
        {.portal = false, .gnome = true, .gnomeKeyfile = keyfile(folder, "color-scheme='prefer-dark'\n")});
    QSignalSpy changes(&provider, &AppearanceProvider::changed);
    provider.setOverride(Scheme::light);
    EXPECT_EQ(provider.scheme(), Scheme::light);
    EXPECT_EQ(provider.source(), Source::override);
    // Scheme::none is itself an override and keeps the other sources out; only std::nullopt
    // removes the override.
    provider.setOverride(Scheme::none);
    EXPECT_EQ(provider.scheme(), Scheme::none);
    EXPECT_FALSE(provider.dark());  // none draws light
    provider.setOverride(std::nullopt);
    EXPECT_EQ(provider.scheme(), Scheme::dark);
    provider.setReduceMotionOverride(true);
    EXPECT_TRUE(provider.reduceMotion());
    provider.setReduceMotionOverride(std::nullopt);
    EXPECT_FALSE(provider.reduceMotion());
    // One announcement for each of the five calls: light, none, taken back, motion reduced, motion
    // taken back.
    EXPECT_EQ(changes.count(), 5);
}

TEST(Appearance, APaletteChangeIsAnnouncedAndReadAgain) {
    usePalette(Qt::white);
    AppearanceProvider provider({.portal = false, .gnome = false});
    QSignalSpy changes(&provider, &AppearanceProvider::changed);
    EXPECT_EQ(provider.scheme(), Scheme::light);
    usePalette(QColor(0x12, 0x12, 0x12));
    // No event loop runs between the palette change and this check, so the announcement has to
    // arrive from within setPalette. More than one is accepted.
    EXPECT_GE(changes.count(), 1);
    EXPECT_EQ(provider.scheme(), Scheme::dark);
}

// The desktop portal's Settings interface as xdg-desktop-portal serves it: Read answers a variant in a variant,
// SettingChanged carries one variant.
class PortalPeer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit PortalPeer(uint scheme)
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal")), scheme_(scheme) {
        // The object goes up before the name, so a caller that sees the service can already reach
        // Read. The export flag publishes just slots marked Q_SCRIPTABLE. registered_ stays false
        // when the name cannot be taken.
        bus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                            QDBusConnection::ExportScriptableSlots);
        registered_ = bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    // Teardown runs in reverse, name before object. Dropping the connection name matters because
    // connectToBus returns an existing connection when the name is still in use.
    ~PortalPeer() override {
        bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    }
    bool registered() const { return registered_; }

    void announce(uint scheme) {
        // Stored before the signal goes out, so a Read prompted by the signal gives the same
        // value.
        scheme_ = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        bus_.send(signal);
    }

public Q_SLOTS:
    // The peer lives in the test's thread, so a call is answered only while that thread runs its
    // event loop, as it does inside QSignalSpy::wait.
    Q_SCRIPTABLE QDBusVariant Read(const QString& space, const QString& key) {
        if (space != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return {};
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
    }

private:
    QDBusConnection bus_;
    uint scheme_;
    bool registered_ = false;
};

TEST(Appearance, ThePortalAnswersBeforeGnomeAndItsSignalSwitchesTheSchemeInPlace) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no dbus-daemon for a session bus";
    testsupport::TemporaryDirectory folder("tv-appearance");
    usePalette(Qt::white);
    PortalPeer portal(1);
    ASSERT_TRUE(portal.registered());
    AppearanceProvider provider(
        {.portal = true, .gnome = true, .gnomeKeyfile = keyfile(folder, "color-scheme='prefer-light'\n")});
    // Until the portal answers, GNOME decides.
    EXPECT_EQ(provider.source(), Source::gnome);
    // Attaching the spy after construction loses nothing: the portal's reply needs the event loop,
    // which first runs in the wait below. The 5000 ms is an upper limit, as wait returns on the
    // first signal.
    QSignalSpy changes(&provider, &AppearanceProvider::changed);
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_EQ(provider.source(), Source::portal);
    EXPECT_EQ(provider.scheme(), Scheme::dark);

    portal.announce(2);
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_EQ(provider.scheme(), Scheme::light);
    // No preference gives the decision back to GNOME.
    portal.announce(0);
    // The scheme is light before and after this step, since the portal's 2 and the keyfile agree.
    // The wait therefore succeeds only if a change of source alone is announced.
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_EQ(provider.source(), Source::gnome);
    EXPECT_EQ(provider.scheme(), Scheme::light);
}

TEST(Appearance, TheTokensFollowTheirProviderWithoutBeingMadeAgain) {
    AppearanceProvider provider({.portal = false, .gnome = false});
    // The style keeps following this provider, so the provider is declared first and is destroyed
    // last.
    GuardStyle style(&provider);
    QSignalSpy redraws(&style, &GuardStyle::appearanceChanged);
    struct Row {
        Scheme scheme;
        QColor ink, paper, surface;
    };
    const Row rows[] = {
        {Scheme::light, QColor(0x1A, 0x3B, 0x33), QColor(0xF7, 0xF5, 0xEB), QColor(0xFF, 0xFD, 0xF7)},
        {Scheme::dark, QColor(0xAE, 0xCD, 0xBF), QColor(0x12, 0x1A, 0x17), QColor::fromRgbF(0.10f, 0.15f, 0.13f)},
        {Scheme::none, QColor(0x1A, 0x3B, 0x33), QColor(0xF7, 0xF5, 0xEB), QColor(0xFF, 0xFD, 0xF7)},
    };
    for (const Row& row : rows) {
        provider.setOverride(row.scheme);
        EXPECT_EQ(style.ink(), row.ink);
        EXPECT_EQ(style.paper(), row.paper);
        EXPECT_EQ(style.surface(), row.surface);
        // The expected border is the row's ink at 15% opacity, so it must change along with the
        // ink.
        QColor border = row.ink;
        border.setAlphaF(0.15f);
        EXPECT_EQ(style.cardBorder(), border);
        // The fixed colours are the same in every appearance.
        EXPECT_EQ(style.actionInk(), QColor::fromRgbF(0.10f, 0.23f, 0.20f));
        // The two look alike at 8 bits per channel, but QColor stores 16 and compares them
        // exactly: red 0.10 is about 6554, while 0x1A is 26 × 257 = 6682. This catches an action
        // ink that was built from the light ink's hex value.
        EXPECT_NE(style.actionInk(), QColor(0x1A, 0x3B, 0x33));
        EXPECT_EQ(style.amber(), QColor(0xF2, 0xA8, 0x38));
    }
    // One redraw per override, including the step to none, which brings back the light colours.
    EXPECT_EQ(redraws.count(), 3);
}

}  // namespace
}  // namespace tovek

#include "AppearanceTests.moc"
