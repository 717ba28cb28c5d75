/*
 * Turns the design tokens into values QML can bind to. Colours that depend on the scheme are
 * computed at each read from the provider's current dark flag, and the provider's change signal is
 * relayed as appearanceChanged so that bindings read them again. Fonts come from a fixed table,
 * and images from a search through two resource roots that all instances in the process share. The
 * QML registration has to run before anything that imports Tovek.Style is loaded.
 */
#include "MacApp/Shell/GuardStyle.hpp"

#include <QtCore/QFileInfo>
#include <QtQml/QQmlEngine>
#include <QtQuickControls2/QQuickStyle>

#include "GuardDomain/Build/MacBuild.hpp"
#include "MacApp/Shell/AppearanceProvider.hpp"
#include "MacApp/Shell/MoxArtwork.hpp"

namespace tovek {
namespace {

struct ResourceRoots {
    std::optional<std::filesystem::path> main = MacBuild::resourceFolder();
    QString module = QString::fromLatin1(GuardStyle::moduleResources);
};

// Built on first use, so the resource folder is looked up once and then kept until
// setResourceRoots replaces both roots together.
ResourceRoots& roots() {
    static ResourceRoots value;
    return value;
}

}  // namespace

GuardStyle::GuardStyle(AppearanceProvider* provider, QObject* parent)
    : QObject(parent), provider_(provider ? provider : &AppearanceProvider::shared()) {
    connect(provider_, &AppearanceProvider::changed, this, &GuardStyle::appearanceChanged);
}

void GuardStyle::registerForQml() {
    // The callback gives each QML engine its own instance, which that engine then owns; the
    // instances share the provider and the resource roots.
    qmlRegisterSingletonType<GuardStyle>("Tovek.Style", 1, 0, "GuardStyle",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new GuardStyle; });
    qmlRegisterType<MoxMark>("Tovek.Style", 1, 0, "MoxMark");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tovek/style/WoodcutMark.qml")), "Tovek.Style", 1, 0, "WoodcutMark");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/qt-project.org/imports/GuardControls/Button.qml")), "Tovek.Style", 1, 0,
                    "GuardPlainButtonStyle");
    QQuickStyle::setStyle(QStringLiteral("GuardControls"));
}

bool GuardStyle::dark() const { return provider_->dark(); }

bool GuardStyle::reduceMotion() const { return provider_->reduceMotion(); }

QColor GuardStyle::cardBorder() const {
    QColor colour = ink();
    colour.setAlphaF(0.15f);
    return colour;
}

qreal GuardStyle::actionOpacity(bool enabled, bool pressed) {
    // Disabled wins over pressed: a disabled control that is still held down gets 0.45, not 0.75.
    if (!enabled) return 0.45;
    return pressed ? 0.75 : 1.0;
}

QUrl GuardStyle::resource(const QString& relative, const std::optional<std::filesystem::path>& mainResources,
                          const QString& moduleRoot) {
    if (mainResources) {
        const QFileInfo file(QString::fromStdString((*mainResources / relative.toStdString()).string()));
        if (file.isFile()) return QUrl::fromLocalFile(file.absoluteFilePath());
    }
    if (!moduleRoot.isEmpty()) {
        // QFileInfo reads Qt resource paths as well as disk paths, so one check serves both. The
        // default root with "Woodcut/light.png" ends as
        // "qrc:/TovekMac_MacApp.bundle/Woodcut/light.png".
        const QString path = moduleRoot + QLatin1Char('/') + relative;
        if (QFileInfo(path).isFile()) {
            // ":/x" is the resource "qrc:/x"; a plain folder (a test's) is a file.
            return path.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + path) : QUrl::fromLocalFile(path);
        }
    }
    return {};
}

QUrl GuardStyle::resource(const QString& relative) const { return resource(relative, roots().main, roots().module); }

void GuardStyle::setResourceRoots(std::optional<std::filesystem::path> mainResources, QString moduleRoot) {
    roots() = ResourceRoots{std::move(mainResources), std::move(moduleRoot)};
}

// Only builds the address: unlike resource, an unknown name still gives a non-empty URL, and the
// failure shows when the image is loaded.
QUrl GuardStyle::symbol(const QString& name) {
    return QUrl(QStringLiteral("qrc:/tovek/symbols/") + name + QStringLiteral(".svg"));
}

QFont GuardStyle::font(TextStyle style) {
    QFont font(QString::fromLatin1(fontFamily));
    // The start value that body and headline keep; headline differs from body by weight alone.
    double points = 13;
    switch (style) {
        case TextStyle::largeTitle:
            points = 26;
            break;
        case TextStyle::title:
            points = 22;
            break;
        case TextStyle::title2:
            points = 17;
            break;
        case TextStyle::title3:
            points = 15;
            break;
        case TextStyle::headline:
            font.setWeight(QFont::DemiBold);
            break;
        case TextStyle::body:
            break;
        case TextStyle::callout:
            points = 12;
            break;
        case TextStyle::subheadline:
            points = 11;
            break;
        case TextStyle::footnote:
        case TextStyle::caption:
        case TextStyle::caption2:
            points = 10;
            break;
    }
    font.setPointSizeF(points);
    return font;
}

}  // namespace tovek
