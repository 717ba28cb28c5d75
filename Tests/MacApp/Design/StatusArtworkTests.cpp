// The tray's status faces drawn without a display: one mask icon per status, kept, in three pixmaps, with every
// feature cut out of the head; the tray's tinted copy; and a sheet of the seven faces at three scales for the eye.
#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Design/OffscreenApplication.hpp"
#include "MacApp/Shell/MoxArtwork.hpp"

namespace tovek {
namespace {

// An artwork point's pixel at `scale`, as the artwork's transform places it.
QPoint pixelOf(QPointF artwork, int scale) {
    const double x = 0.19387755102040816 * artwork.x() - 0.4693877551020408;
    const double y = 0.19387755102040816 * artwork.y() - 1.8571428571428563;
    return {static_cast<int>(std::floor(x * scale)), static_cast<int>(std::floor(y * scale))};
}

int alphaAt(const QImage& image, QPointF artwork, int scale) { return qAlpha(image.pixel(pixelOf(artwork, scale))); }

QImage drawn(DesktopStatus status, int scale) {
    return MoxStatusArtwork::image(status)
        .pixmap(MoxStatusArtwork::points, scale)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

struct Face {
    const char* name;
    DesktopStatus status;
    std::vector<QPointF> holes;  // a point on every feature, in artwork units
};

// Mid-points of every feature of the faces (a quadratic's middle is ¼ start + ½ control + ¼ end).
const std::vector<Face> faces{
    {"disconnected", DesktopStatus::disconnected, {{41, 49}, {67, 49}, {54, 70}}},
    {"preparing", DesktopStatus::preparing, {{41, 49}, {67, 49}, {41, 36.5}, {67, 36.5}, {54, 70}}},
    {"connecting", DesktopStatus::connecting, {{67, 49}, {41, 52}, {54.25, 73.5}}},
    {"connected", DesktopStatus::connected, {{41, 45}, {67, 45}, {54, 75.5}}},
    {"recovering", DesktopStatus::recovering, {{41, 49}, {67, 49}, {40.5, 40}, {67.5, 39.5}, {48.25, 69}}},
    {"disconnecting", DesktopStatus::disconnecting, {{41, 51.5}, {67, 51.5}, {54, 72}}},
    {"failed", DesktopStatus::failed, {{41, 49}, {67, 49}, {54, 68.5}}},
};

TEST(StatusArtwork, EachStatusIsOneKeptMaskIconOfThreePixmapsWithItsFeaturesCutOutOfTheHead) {
    for (const Face& face : faces) {
        SCOPED_TRACE(face.name);
        // A copy holds the first icon alive, so a second drawing could not reuse its key.
        const QIcon first = MoxStatusArtwork::image(face.status);
        EXPECT_EQ(first.cacheKey(), MoxStatusArtwork::image(face.status).cacheKey());
        EXPECT_EQ(&MoxStatusArtwork::image(face.status), &MoxStatusArtwork::image(face.status));
        EXPECT_TRUE(first.isMask());
        EXPECT_EQ(first.availableSizes(), (QList<QSize>{{20, 18}, {40, 36}, {60, 54}}));
        for (int scale = 1; scale <= 3; ++scale) {
            SCOPED_TRACE(scale);
            const QPixmap pixmap = first.pixmap(MoxStatusArtwork::points, scale);
            EXPECT_EQ(pixmap.size(), MoxStatusArtwork::points * scale);
            EXPECT_EQ(pixmap.toImage().format(), QImage::Format_ARGB32_Premultiplied);
        }
        const QImage image = drawn(face.status, 3);
        for (const QPointF& hole : face.holes) {
            EXPECT_EQ(alphaAt(image, hole, 3), 0) << "feature at (" << hole.x() << ", " << hole.y() << ")";
        }
        EXPECT_EQ(alphaAt(image, {54, 32}, 3), 255) << "forehead";
        EXPECT_EQ(alphaAt(image, {34, 80}, 3), 255) << "cheek";
        EXPECT_EQ(alphaAt(image, {20, 62}, 3), 255) << "ear";
        for (const QPoint corner : {QPoint(0, 0), QPoint(59, 0), QPoint(0, 53), QPoint(59, 53)}) {
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << "corner " << corner.x() << "," << corner.y();
        }
    }
    // A status drawn for the first time is another icon.
    EXPECT_NE(MoxStatusArtwork::image(DesktopStatus::connected).cacheKey(),
              MoxStatusArtwork::image(DesktopStatus::failed).cacheKey());
}

TEST(StatusArtwork, TheDisconnectingMouthIsARoundHoleAtTenByTwelvePointOnePoints) {
    const QImage image = drawn(DesktopStatus::disconnecting, 3);
    // Artwork (54, 72) is (10.0, 12.1) points: pixel (30, 36) at scale 3.
    EXPECT_EQ(pixelOf({54, 72}, 3), QPoint(30, 36));
    EXPECT_EQ(qAlpha(image.pixel(30, 36)), 0);
    // A hole of radius 4.5 units (0.87 points): clear within it, ink just beyond.
    EXPECT_EQ(alphaAt(image, {54 + 3, 72}, 3), 0);
    EXPECT_EQ(alphaAt(image, {54 + 9, 72}, 3), 255);
    // Layer 4 draws nothing here; for connected and disconnected layer 0 draws nothing.
    EXPECT_TRUE(MoxPaths::feature(DesktopStatus::disconnecting, 4).isEmpty());
    EXPECT_TRUE(MoxPaths::feature(DesktopStatus::connected, 0).isEmpty());
    EXPECT_TRUE(MoxPaths::feature(DesktopStatus::disconnected, 0).isEmpty());
}

TEST(StatusArtwork, TheTraysCopyIsTheMaskFilledWithTheInkItIsGiven) {
    const QColor ink(0x1A, 0x3B, 0x33);
    const QIcon tinted = MoxStatusArtwork::tinted(DesktopStatus::connected, ink);
    EXPECT_FALSE(tinted.isMask());
    const QImage image = tinted.pixmap(MoxStatusArtwork::points, 3).toImage().convertToFormat(QImage::Format_ARGB32);
    const QRgb forehead = image.pixel(pixelOf({54, 32}, 3));
    EXPECT_EQ(QColor::fromRgba(forehead), ink);
    EXPECT_EQ(alphaAt(image, {54, 75.5}, 3), 0);
}

TEST(StatusArtwork, TheSheetOfTheSevenFacesAtThreeScales) {
    // Seven columns, three rows (1×, 2×, 3×), in each appearance: the ink on the light paper, the pale tint on the
    // dark one (the tray's copy for dark panels); saved for a look, checked above.
    struct Appearance {
        const char* name;
        QColor paper;
        QColor ink;
    };
    const std::string folder = TOVEK_GUI_ARTIFACTS;
    QDir().mkpath(QString::fromStdString(folder));
    for (const Appearance& appearance : {Appearance{"light", QColor(0xF7, 0xF5, 0xEB), QColor(0x1A, 0x3B, 0x33)},
                                         Appearance{"dark", QColor(0x12, 0x1A, 0x17), QColor(0xAE, 0xCD, 0xBF)}}) {
        QImage sheet(7 * 70, 3 * 64, QImage::Format_ARGB32);
        sheet.fill(appearance.paper);
        QPainter painter(&sheet);
        for (std::size_t column = 0; column < faces.size(); ++column) {
            const QIcon icon = MoxStatusArtwork::tinted(faces[column].status, appearance.ink);
            for (int scale = 1; scale <= 3; ++scale) {
                QImage face = icon.pixmap(MoxStatusArtwork::points, scale).toImage();
                face.setDevicePixelRatio(1);
                painter.drawImage(QPoint(static_cast<int>(column) * 70 + 5, (scale - 1) * 64 + 5), face);
            }
        }
        painter.end();
        const std::string file = folder + "/status-faces-" + appearance.name + ".png";
        EXPECT_TRUE(sheet.save(QString::fromStdString(file))) << file;
    }
}

}  // namespace
}  // namespace tovek
