#pragma once

// The design tokens every view draws with: a deep green ink on a warm off-white paper in the light appearance, a
// pale green ink on a near-black green paper in the dark one, a fixed amber accent and a fixed dark green for filled
// action buttons; the faces and the named text styles; the press-and-disable opacity of every button; and the
// bundle's images. QML reads them from the singleton `GuardStyle` (import Tovek.Style). The appearance-dependent
// colours (ink, paper, surface and what derives from them) follow `AppearanceProvider::shared()`: a switch of the
// desktop's scheme re-resolves them in place through `appearanceChanged`, nothing is recreated.
//
//     import Tovek.Style
//     Rectangle { color: GuardStyle.surface; border.color: GuardStyle.cardBorder }
//     Text { color: GuardStyle.ink; font: GuardStyle.footnote }
//     Image { source: GuardStyle.resource("Woodcut/light.png") }
//
// Faces (fonts-noto-cjk): "Noto Sans CJK SC" is the system face and the rounded design, "Noto Serif CJK SC" stands
// for the editorial serif, "Noto Sans Mono CJK SC" for monospaced digits (Qt 6.4 cannot switch OpenType features).
// Text styles, in points (the desktop's unit, so they read like the platform's own), scaled metrics at factor 1:
//
//     largeTitle 26 · title 22 · title2 17 · title3 15 · headline 13 semibold · body 13 · callout 12 ·
//     subheadline 11 · footnote 10 · caption 10 · caption2 10

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include <filesystem>
#include <optional>

namespace tovek {

class AppearanceProvider;

class GuardStyle final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY appearanceChanged)
    Q_PROPERTY(QColor ink READ ink NOTIFY appearanceChanged)
    Q_PROPERTY(QColor paper READ paper NOTIFY appearanceChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY appearanceChanged)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY appearanceChanged)
    Q_PROPERTY(QColor cardBorder READ cardBorder NOTIFY appearanceChanged)
    Q_PROPERTY(QColor actionInk READ actionInk CONSTANT)
    Q_PROPERTY(QColor amber READ amber CONSTANT)
    Q_PROPERTY(QString sansFamily READ sansFamily CONSTANT)
    Q_PROPERTY(QString serifFamily READ serifFamily CONSTANT)
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
    Q_PROPERTY(QFont largeTitle READ largeTitle CONSTANT)
    Q_PROPERTY(QFont title READ title CONSTANT)
    Q_PROPERTY(QFont title2 READ title2 CONSTANT)
    Q_PROPERTY(QFont title3 READ title3 CONSTANT)
    Q_PROPERTY(QFont headline READ headline CONSTANT)
    Q_PROPERTY(QFont body READ body CONSTANT)
    Q_PROPERTY(QFont callout READ callout CONSTANT)
    Q_PROPERTY(QFont subheadline READ subheadline CONSTANT)
    Q_PROPERTY(QFont footnote READ footnote CONSTANT)
    Q_PROPERTY(QFont caption READ caption CONSTANT)
    Q_PROPERTY(QFont caption2 READ caption2 CONSTANT)
public:
    enum class TextStyle {
        largeTitle,
        title,
        title2,
        title3,
        headline,
        body,
        callout,
        subheadline,
        footnote,
        caption,
        caption2
    };
    static constexpr const char* fontFamily = "Noto Sans CJK SC";
    static constexpr const char* serifFontFamily = "Noto Serif CJK SC";
    static constexpr const char* monoFontFamily = "Noto Sans Mono CJK SC";
    // The module's resources inside the program (a Qt resource), the second root of `resource`.
    static constexpr const char* moduleResources = ":/TovekMac_MacApp.bundle";

    // Follows `provider`, or the application's shared provider when none is given.
    explicit GuardStyle(AppearanceProvider* provider = nullptr, QObject* parent = nullptr);

    // Registers the singleton, `MoxMark`, `WoodcutMark` and `GuardPlainButtonStyle` for QML as Tovek.Style 1.0,
    // and selects the application's Qt Quick Controls style ("GuardControls": plain buttons and text fields, the
    // ink accent, overlay scroll bars). Once per process, before any QML is loaded.
    static void registerForQml();

    static QColor inkLight() { return QColor(0x1A, 0x3B, 0x33); }
    static QColor inkDark() { return QColor(0xAE, 0xCD, 0xBF); }
    static QColor amber() { return QColor(0xF2, 0xA8, 0x38); }
    static QColor actionInk() { return QColor::fromRgbF(0.10f, 0.23f, 0.20f); }
    static QFont font(TextStyle style);
    // The opacity of a pressable control's whole label: 1 at rest, 0.75 pressed, 0.45 disabled.
    Q_INVOKABLE static qreal actionOpacity(bool enabled, bool pressed);

    // A file of the application's resources ("Woodcut/light.png"): from the main bundle's resource folder when it
    // has it, else from the module's resources; an empty URL when neither has it.
    static QUrl resource(const QString& relative, const std::optional<std::filesystem::path>& mainResources,
                         const QString& moduleRoot);
    // The same with the application's roots (`MacBuild::resourceFolder()`, `moduleResources`), or a test's from
    // `setResourceRoots` (views made afterwards see them; GUI thread only).
    Q_INVOKABLE QUrl resource(const QString& relative) const;
    static void setResourceRoots(std::optional<std::filesystem::path> mainResources, QString moduleRoot);
    // The icon of a symbol name ("chevron.right"): our own monochrome drawing on a 24-unit grid, tinted at draw
    // time (a Control's icon.color).
    Q_INVOKABLE static QUrl symbol(const QString& name);

    bool dark() const;
    bool reduceMotion() const;
    QColor ink() const { return dark() ? inkDark() : inkLight(); }
    QColor paper() const { return dark() ? QColor(0x12, 0x1A, 0x17) : QColor(0xF7, 0xF5, 0xEB); }
    QColor surface() const { return dark() ? QColor::fromRgbF(0.10f, 0.15f, 0.13f) : QColor(0xFF, 0xFD, 0xF7); }
    // The platform's secondary label colour: the scheme's label colour at half strength.
    QColor secondary() const { return dark() ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128); }
    // Card borders: ink at 15 %.
    QColor cardBorder() const;
    QString sansFamily() const { return QString::fromLatin1(fontFamily); }
    QString serifFamily() const { return QString::fromLatin1(serifFontFamily); }
    QString monoFamily() const { return QString::fromLatin1(monoFontFamily); }
    QFont largeTitle() const { return font(TextStyle::largeTitle); }
    QFont title() const { return font(TextStyle::title); }
    QFont title2() const { return font(TextStyle::title2); }
    QFont title3() const { return font(TextStyle::title3); }
    QFont headline() const { return font(TextStyle::headline); }
    QFont body() const { return font(TextStyle::body); }
    QFont callout() const { return font(TextStyle::callout); }
    QFont subheadline() const { return font(TextStyle::subheadline); }
    QFont footnote() const { return font(TextStyle::footnote); }
    QFont caption() const { return font(TextStyle::caption); }
    QFont caption2() const { return font(TextStyle::caption2); }

Q_SIGNALS:
    void appearanceChanged();

private:
    AppearanceProvider* provider_;
};

}  // namespace tovek
