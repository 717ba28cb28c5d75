#pragma once

// The design tokens every view draws with: a deep green ink on a warm off-white paper in the light appearance, a
// pale green ink on a near-black green paper in the dark one, a fixed amber accent and a fixed dark green for filled
// action buttons; and the named text styles in Noto Sans CJK. QML reads them from the singleton `GuardStyle`
// (import Tovek.Style), which re-resolves the appearance-dependent colours when the application's palette changes.
// The appearance is dark when the palette's window colour is dark (Qt 6.4 has no colour-scheme hint).
//
//     import Tovek.Style
//     Text { color: GuardStyle.ink; font: GuardStyle.footnote }
//
// Text styles, in points (the desktop's unit, so they read like the platform's own): title2 17, headline 13
// semibold, subheadline 11, footnote 10.

#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtGui/QFont>

namespace tovek {

class GuardStyle final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(QColor ink READ ink NOTIFY appearanceChanged)
    Q_PROPERTY(QColor paper READ paper NOTIFY appearanceChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY appearanceChanged)
    Q_PROPERTY(QColor actionInk READ actionInk CONSTANT)
    Q_PROPERTY(QColor amber READ amber CONSTANT)
    Q_PROPERTY(QFont title2 READ title2 CONSTANT)
    Q_PROPERTY(QFont headline READ headline CONSTANT)
    Q_PROPERTY(QFont subheadline READ subheadline CONSTANT)
    Q_PROPERTY(QFont footnote READ footnote CONSTANT)
public:
    enum class TextStyle { title2, headline, subheadline, footnote };
    static constexpr const char* fontFamily = "Noto Sans CJK SC";

    explicit GuardStyle(QObject* parent = nullptr);

    // Registers the singleton for QML as Tovek.Style 1.0 GuardStyle. Once per process, before QML is loaded.
    static void registerForQml();

    static bool darkAppearance();
    static QColor inkLight() { return QColor(0x1A, 0x3B, 0x33); }
    static QColor inkDark() { return QColor(0xAE, 0xCD, 0xBF); }
    static QColor amber() { return QColor(0xF2, 0xA8, 0x38); }
    static QColor actionInk() { return QColor::fromRgbF(0.10f, 0.23f, 0.20f); }
    static QFont font(TextStyle style);

    bool dark() const { return darkAppearance(); }
    QColor ink() const { return dark() ? inkDark() : inkLight(); }
    QColor paper() const { return dark() ? QColor(0x12, 0x1A, 0x17) : QColor(0xF7, 0xF5, 0xEB); }
    QColor surface() const { return dark() ? QColor::fromRgbF(0.10f, 0.15f, 0.13f) : QColor(0xFF, 0xFD, 0xF7); }
    QFont title2() const { return font(TextStyle::title2); }
    QFont headline() const { return font(TextStyle::headline); }
    QFont subheadline() const { return font(TextStyle::subheadline); }
    QFont footnote() const { return font(TextStyle::footnote); }

Q_SIGNALS:
    void appearanceChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tovek
