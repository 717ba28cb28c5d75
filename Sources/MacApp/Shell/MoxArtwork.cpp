/*
 * Draws one face in two forms from paths on a common 108-unit grid with y pointing down. For the
 * status bar, the head is filled and the features of the current status are cut out of it, giving
 * a shape whose transparency carries the picture; image caches that shape as an icon and tinted
 * recolours copies of it. For QML, MoxMark paints the same head in fixed colours on a rounded
 * ground with its own eyes and nose. Status features are split into five numbered layers, and a
 * layer that a status does not use stays empty and is skipped.
 */
#include "MacApp/Shell/MoxArtwork.hpp"

#include "MacApp/Shell/GuardStyle.hpp"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>

#include <array>
#include <map>

namespace tovek {
namespace {

// A circle of four cubic quarter arcs, each control point `k` from its end point along the tangent.
void addCircle(QPainterPath& path, QPointF centre, qreal radius, qreal k) {
    // The arcs start at the rightmost point and pass the bottom first. k is about 0.5523 times the
    // radius, the usual cubic approximation of a quarter circle: 4.5 gives 2.485 and 3 gives
    // 1.657. A new radius therefore needs a new k, or the circle bulges or flattens.
    const qreal x = centre.x();
    const qreal y = centre.y();
    path.moveTo(x + radius, y);
    path.cubicTo(x + radius, y + k, x + k, y + radius, x, y + radius);
    path.cubicTo(x - k, y + radius, x - radius, y + k, x - radius, y);
    path.cubicTo(x - radius, y - k, x - k, y - radius, x, y - radius);
    path.cubicTo(x + k, y - radius, x + radius, y - k, x + radius, y);
    path.closeSubpath();
}

void addLine(QPainterPath& path, QPointF from, QPointF to) {
    path.moveTo(from);
    path.lineTo(to);
}

// The control point comes last and the curve does not reach it: the middle lies halfway between
// the chord's middle and the control. From (35,50) to (47,50) with control (41,40), the arch peaks
// at (41,45).
void addCurve(QPainterPath& path, QPointF from, QPointF to, QPointF control) {
    path.moveTo(from);
    path.quadTo(control, to);
}

// A round eye of the status faces.
void addEye(QPainterPath& path, QPointF centre) { addCircle(path, centre, 4.5, 2.485); }

// Filled eyes. Connecting has only the right one here, since its left eye is a stroked curve in
// layer1.
QPainterPath layer0(DesktopStatus status) {
    QPainterPath path;
    switch (status) {
        case DesktopStatus::preparing:
        case DesktopStatus::recovering:
            addEye(path, {41, 49});
            addEye(path, {67, 49});
            break;
        case DesktopStatus::connecting:
            addEye(path, {67, 49});
            break;
        default:
            break;
    }
    return path;
}

// Stroked eyes: flat when disconnected, arched up when connected, sagging when disconnecting and
// crossed when failed. Preparing and recovering have none, because layer0 gives them round ones.
QPainterPath layer1(DesktopStatus status) {
    QPainterPath path;
    switch (status) {
        case DesktopStatus::disconnected:
            addLine(path, {35, 49}, {47, 49});
            addLine(path, {61, 49}, {73, 49});
            break;
        case DesktopStatus::connecting:
            addCurve(path, {35, 48}, {47, 48}, {41, 56});
            break;
        case DesktopStatus::connected:
            addCurve(path, {35, 50}, {47, 50}, {41, 40});
            addCurve(path, {61, 50}, {73, 50}, {67, 40});
            break;
        case DesktopStatus::disconnecting:
            addCurve(path, {35, 47}, {47, 47}, {41, 56});
            addCurve(path, {61, 47}, {73, 47}, {67, 56});
            break;
        case DesktopStatus::failed:
            addLine(path, {35, 44}, {47, 54});
            addLine(path, {47, 44}, {35, 54});
            addLine(path, {61, 44}, {73, 54});
            addLine(path, {73, 44}, {61, 54});
            break;
        default:
            break;
    }
    return path;
}

// Marks above the round eyes, used by the two statuses that have both eyes in layer0.
QPainterPath layer2(DesktopStatus status) {
    QPainterPath path;
    switch (status) {
        case DesktopStatus::preparing:
            addCurve(path, {35, 39}, {47, 39}, {41, 34});
            addCurve(path, {61, 39}, {73, 39}, {67, 34});
            break;
        case DesktopStatus::recovering:
            addLine(path, {34, 38}, {47, 42});
            addLine(path, {61, 42}, {74, 37});
            break;
        default:
            break;
    }
    return path;
}

// The filled round mouth of disconnecting, which is why layer4 has no mouth for that status.
QPainterPath layer3(DesktopStatus status) {
    QPainterPath path;
    if (status == DesktopStatus::disconnecting) addEye(path, {54, 72});
    return path;
}

// Stroked mouths. As y grows downward, a control point below the ends makes a smile (connected, 85
// against 66) and one above them a frown (failed, 61 against 76).
QPainterPath layer4(DesktopStatus status) {
    QPainterPath path;
    switch (status) {
        case DesktopStatus::disconnected:
            addLine(path, {47, 70}, {61, 70});
            break;
        case DesktopStatus::preparing:
            addLine(path, {50, 70}, {58, 70});
            break;
        case DesktopStatus::connecting:
            addCurve(path, {45, 69}, {64, 67}, {54, 79});
            break;
        case DesktopStatus::connected:
            addCurve(path, {42, 66}, {66, 66}, {54, 85});
            break;
        case DesktopStatus::recovering:
            addCurve(path, {43, 73}, {54, 73}, {48, 65});
            // Continues from (54,73), where the first curve ended, so the wavy mouth is one
            // unbroken stroke with no cap in the middle.
            path.quadTo(60, 81, 65, 73);
            break;
        case DesktopStatus::failed:
            addCurve(path, {43, 76}, {65, 76}, {54, 61});
            break;
        default:
            break;
    }
    return path;
}

// Layers 1, 2 and 4 are stroked with these widths; 0 and 3 are filled.
constexpr std::array<qreal, MoxStatusArtwork::layers> strokeWidth{0, 6, 5, 0, 7};

}  // namespace

namespace MoxPaths {

// Three closed outlines, the left side, the right side and the middle, mirrored about x = 54: x
// values such as 31 and 77 add up to 108. An edit on one side needs its counterpart on the other.
// The path is built once and later calls return copies that share its data.
QPainterPath head() {
    static const QPainterPath path = [] {
        QPainterPath p;
        p.moveTo(31, 26);
        p.quadTo(20, 22, 17, 38);
        p.lineTo(9, 62);
        p.quadTo(6, 77, 20, 78);
        p.lineTo(31, 62);
        p.closeSubpath();
        p.moveTo(77, 26);
        p.quadTo(88, 22, 91, 38);
        p.lineTo(99, 62);
        p.quadTo(102, 77, 88, 78);
        p.lineTo(77, 62);
        p.closeSubpath();
        p.moveTo(40, 26);
        p.lineTo(68, 26);
        p.quadTo(84, 26, 84, 46);
        p.lineTo(84, 67);
        p.quadTo(84, 88, 62, 88);
        p.lineTo(46, 88);
        p.quadTo(24, 88, 24, 67);
        p.lineTo(24, 46);
        p.quadTo(24, 26, 40, 26);
        p.closeSubpath();
        p.setFillRule(Qt::WindingFill);
        return p;
    }();
    return path;
}

// A 108-unit square whose corners are rounded over 30 units, each with the square's true corner as
// its control point.
QPainterPath ground() {
    QPainterPath p;
    p.moveTo(30, 0);
    p.lineTo(78, 0);
    p.quadTo(108, 0, 108, 30);
    p.lineTo(108, 78);
    p.quadTo(108, 108, 78, 108);
    p.lineTo(30, 108);
    p.quadTo(0, 108, 0, 78);
    p.lineTo(0, 30);
    p.quadTo(0, 0, 30, 0);
    p.closeSubpath();
    return p;
}

// The same centres as the status faces' round eyes, but radius 3 instead of 4.5.
QPainterPath eyes() {
    QPainterPath p;
    addCircle(p, {41, 49}, 3, 1.657);
    addCircle(p, {67, 49}, 3, 1.657);
    p.setFillRule(Qt::WindingFill);
    return p;
}

// A pill from x 47 to 61 and y 65 to 71. Its ends are quarter arcs of radius 3, so the control
// offsets are again 1.657: 58 + 1.657 gives 59.657.
QPainterPath nose() {
    QPainterPath p;
    p.moveTo(50, 65);
    p.lineTo(58, 65);
    p.cubicTo(59.657, 65, 61, 66.343, 61, 68);
    p.cubicTo(61, 69.657, 59.657, 71, 58, 71);
    p.lineTo(50, 71);
    p.cubicTo(48.343, 71, 47, 69.657, 47, 68);
    p.cubicTo(47, 66.343, 48.343, 65, 50, 65);
    p.closeSubpath();
    return p;
}

// A layer number outside 0 to 4 gives an empty path, as does a layer the status does not use.
QPainterPath feature(DesktopStatus status, int layer) {
    QPainterPath path;
    switch (layer) {
        case 0:
            path = layer0(status);
            break;
        case 1:
            path = layer1(status);
            break;
        case 2:
            path = layer2(status);
            break;
        case 3:
            path = layer3(status);
            break;
        case 4:
            path = layer4(status);
            break;
        default:
            break;
    }
    path.setFillRule(Qt::WindingFill);
    return path;
}

}  // namespace MoxPaths

QPixmap MoxStatusArtwork::draw(DesktopStatus status, int scale) {
    QImage image(points * scale, QImage::Format_ARGB32_Premultiplied);
    // A scale of zero or a failed allocation leaves no image to paint on, and the callers skip the
    // null pixmap.
    if (image.isNull()) return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Points pass through these transforms in reverse order: grid to icon points, then the shift,
    // then the pixel scale. Grid point (54,56) becomes (10.469,10.857), then (10,9), the middle of
    // the 20 × 18 icon, and at scale 2 pixel (20,18).
    painter.scale(scale, scale);
    painter.translate(-0.4693877551020408, -1.8571428571428563);
    painter.scale(0.19387755102040816, 0.19387755102040816);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(MoxPaths::head(), Qt::black);
    // From here every stroke and fill erases to full transparency: the features are holes in the head.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    for (int layer = 0; layer < layers; ++layer) {
        const QPainterPath path = MoxPaths::feature(status, layer);
        if (path.isEmpty()) continue;
        const qreal width = strokeWidth[static_cast<std::size_t>(layer)];
        // Zero marks a filled layer and must not reach QPen, where a width of 0 means a one-pixel
        // line at any scale.
        if (width == 0) {
            painter.fillPath(path, Qt::black);
        } else {
            painter.strokePath(path, QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        }
    }
    // The painter has to let go of the image before it is moved into the pixmap.
    painter.end();
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // Each pixmap reports the icon's 20 × 18 points.
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

const QIcon& MoxStatusArtwork::image(DesktopStatus status) {
    // Each status is drawn once, on first request. Adding entries to a std::map does not move the
    // others, so references returned earlier stay valid.
    static std::map<DesktopStatus, QIcon> cached;
    auto found = cached.find(status);
    if (found != cached.end()) return found->second;
    QIcon icon;
    for (int scale = 1; scale <= 3; ++scale) {
        QPixmap pixmap = draw(status, scale);
        if (!pixmap.isNull()) icon.addPixmap(pixmap);
    }
    // Tells the platform that only the shape counts, so it may colour the icon to suit its bar.
    icon.setIsMask(true);
    return cached.emplace(status, std::move(icon)).first->second;
}

QIcon MoxStatusArtwork::tinted(DesktopStatus status, const QColor& ink) {
    QIcon icon;
    for (int scale = 1; scale <= 3; ++scale) {
        // Painting on this copy detaches it, so the cached icon keeps its black shape.
        QPixmap pixmap = image(status).pixmap(points, scale);
        if (pixmap.isNull()) continue;
        QPainter painter(&pixmap);
        // SourceIn takes the colour from the ink and multiplies it by the existing alpha, so the
        // cut-out features stay transparent and the edges stay smooth.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(points)), ink);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

MoxMark::MoxMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The ground's rounded corners leave parts of the item unpainted, so it must be blended with
    // what lies behind it.
    setOpaquePainting(false);
}

void MoxMark::setMarkSize(qreal size) {
    // An unchanged size causes no repaint and no signal, which also ends binding loops.
    if (size == size_) return;
    size_ = size;
    setImplicitSize(size, size);
    update();
    Q_EMIT markSizeChanged();
}

void MoxMark::paint(QPainter* painter) {
    if (size_ <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The scale follows markSize, not the item's width and height, so stretching the item does not
    // enlarge the drawing. The fills below go from back to front.
    painter->scale(size_ / MoxPaths::box, size_ / MoxPaths::box);
    // Fixed colours, the same in both appearances (not the appearance-dependent tokens).
    painter->fillPath(MoxPaths::ground(), GuardStyle::amber());
    painter->fillPath(MoxPaths::head(), GuardStyle::inkLight());
    painter->fillPath(MoxPaths::eyes(), Qt::white);
    painter->fillPath(MoxPaths::nose(), GuardStyle::amber());
}

}  // namespace tovek
