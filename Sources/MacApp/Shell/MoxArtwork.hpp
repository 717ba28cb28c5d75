#pragma once

// The mascot, drawn from fixed geometry in one place: `MoxPaths` builds every outline in artwork units (a 108 × 108
// box, origin top left, y down); `MoxStatusArtwork` cuts the status faces out of the head for the tray, and
// `MoxMark` draws the application's mark in QML (import Tovek.Style; `MoxMark { size: 54 }`).
//
// The status artwork is a mask (a template image): black ink, premultiplied ARGB32, the features erased with
// CompositionMode_Clear, in three pixmaps of 20 × 18, 40 × 36 and 60 × 54 pixels held by one QIcon marked as a
// mask, made once per status on the GUI thread and kept for the life of the process. Linux trays do not tint masks,
// so the tray shows `MoxStatusArtwork::tinted` (pale on dark appearances, ink on light ones).
//
//     const QIcon& icon = MoxStatusArtwork::image(DesktopStatus::connected);   // same cacheKey every time
//     tray.setIcon(MoxStatusArtwork::tinted(DesktopStatus::connected, GuardStyle::inkLight()));

#include <QtCore/QSize>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPainterPath>
#include <QtQuick/QQuickPaintedItem>

#include "GuardDomain/Status/DesktopStatus.hpp"

namespace tovek {

namespace MoxPaths {

inline constexpr qreal box = 108;
// The two hanging ears and the face, three closed figures (filled with the non-zero rule).
QPainterPath head();
// The mark's rounded amber ground, its two white eyes and its amber nose.
QPainterPath ground();
QPainterPath eyes();
QPainterPath nose();
// The status face's layer 0…4 (filled, stroked 6, stroked 5, filled, stroked 7); empty where a face has none.
QPainterPath feature(DesktopStatus status, int layer);

}  // namespace MoxPaths

struct MoxStatusArtwork {
    static constexpr QSize points{20, 18};
    static constexpr int layers = 5;

    // The status's mask icon, drawn on first use and the same object ever after.
    static const QIcon& image(DesktopStatus status);
    // A copy of the mask filled with `ink` (for trays that show an icon as drawn).
    static QIcon tinted(DesktopStatus status, const QColor& ink);
    // One scale's pixmap (20·scale × 18·scale), as `image` draws it.
    static QPixmap draw(DesktopStatus status, int scale);
};

// The application's vector mark: amber ground, dark green head and ears, white eyes, amber nose, the same in both
// appearances; `size` is the square's edge in points. Decoration: it gives accessibility nothing.
class MoxMark : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(qreal size READ markSize WRITE setMarkSize NOTIFY markSizeChanged)
public:
    explicit MoxMark(QQuickItem* parent = nullptr);

    qreal markSize() const { return size_; }
    void setMarkSize(qreal size);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void markSizeChanged();

private:
    qreal size_ = 0;
};

}  // namespace tovek
