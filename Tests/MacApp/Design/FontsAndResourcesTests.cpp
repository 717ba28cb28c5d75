// The faces the design names resolve to installed fonts (fonts-noto-cjk), the text-style table, the two roots of
// the resource lookup with the woodcuts the build rendered, and an icon for every symbol name the views use.
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Design/OffscreenApplication.hpp"
#include "GuardDomain/Build/MacBuild.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

using TextStyle = GuardStyle::TextStyle;

TEST(Fonts, TheSansTheSerifAndTheMonospacedFaceAreInstalledAndChosen) {
    for (const char* family : {GuardStyle::fontFamily, GuardStyle::serifFontFamily, GuardStyle::monoFontFamily}) {
        QFont font{QString::fromLatin1(family)};
        font.setStyleStrategy(QFont::NoFontMerging);
        // QFontInfo reports the face the font system matched, not the one asked for. A family that
        // is not installed is replaced by another, so the two names differ and the test fails.
        EXPECT_EQ(QFontInfo(font).family().toStdString(), family) << "the font of " << family << " is missing";
    }
}

TEST(Fonts, EveryTextStyleIsTheSansAtItsPointSizeAndWeight) {
    struct Row {
        TextStyle style;
        double points;
        QFont::Weight weight;
    };
    const Row rows[] = {
        {TextStyle::largeTitle, 26, QFont::Normal}, {TextStyle::title, 22, QFont::Normal},
        {TextStyle::title2, 17, QFont::Normal},     {TextStyle::title3, 15, QFont::Normal},
        {TextStyle::headline, 13, QFont::DemiBold}, {TextStyle::body, 13, QFont::Normal},
        {TextStyle::callout, 12, QFont::Normal},    {TextStyle::subheadline, 11, QFont::Normal},
        {TextStyle::footnote, 10, QFont::Normal},   {TextStyle::caption, 10, QFont::Normal},
        {TextStyle::caption2, 10, QFont::Normal},
    };
    for (const Row& row : rows) {
        const QFont font = GuardStyle::font(row.style);
        SCOPED_TRACE(row.points);
        // Size and weight are read from the font as requested, while the family below goes through
        // QFontInfo and so depends on what is installed. Exact comparison holds because these
        // whole numbers have no rounding in a double.
        EXPECT_EQ(font.pointSizeF(), row.points);
        EXPECT_EQ(font.weight(), row.weight);
        EXPECT_EQ(QFontInfo(font).family().toStdString(), GuardStyle::fontFamily);
    }
}

TEST(Resources, TheFolderIsTheBundlesContentsResourcesBesideTheProgram) {
    // The answer follows from the shape of the path: the program's name is dropped, and Resources
    // takes the place of MacOS under the same Contents.
    EXPECT_EQ(MacBuild::resourceFolder("/opt/tovek/托维.app/Contents/MacOS/TovekMac"),
              std::filesystem::path("/opt/tovek/托维.app/Contents/Resources"));
    EXPECT_EQ(MacBuild::resourceFolder("/usr/bin/TovekMac"), std::nullopt);
    // A parent folder called MacOS is not enough. Here it sits in /opt rather than in Contents, so
    // there is no bundle.
    EXPECT_EQ(MacBuild::resourceFolder("/opt/MacOS/TovekMac"), std::nullopt);
    // This test program runs from the build tree, not from a bundle.
    EXPECT_EQ(MacBuild::resourceFolder(), std::nullopt);
}

TEST(Resources, TheMainBundleFirstThenTheModulesCopyThenNothing) {
    testsupport::TemporaryDirectory bundle("tv-bundle");
    testsupport::TemporaryDirectory empty("tv-bundle-empty");
    std::filesystem::create_directories(bundle.path() / "Woodcut");
    // The bytes are no real image. The lookup has to find the file by its name, without decoding
    // it.
    std::ofstream(bundle.path() / "Woodcut" / "light.png") << "png";
    const QString module = QString::fromLatin1(GuardStyle::moduleResources);
    const QString light = QStringLiteral("Woodcut/light.png");

    EXPECT_EQ(GuardStyle::resource(light, bundle.path(), module),
              QUrl::fromLocalFile(QString::fromStdString((bundle.path() / "Woodcut/light.png").string())));
    // A bundle that lacks the file falls through to the module's copy, and the next case shows the
    // same answer with no bundle at all. The module root is a resource path, yet the result is a
    // qrc: URL that a view can load.
    EXPECT_EQ(GuardStyle::resource(light, empty.path(), module),
              QUrl(QStringLiteral("qrc:/TovekMac_MacApp.bundle/Woodcut/light.png")));
    EXPECT_EQ(GuardStyle::resource(light, std::nullopt, module),
              QUrl(QStringLiteral("qrc:/TovekMac_MacApp.bundle/Woodcut/light.png")));
    // The empty folder stands in for both roots here, so neither has the file. The case after it
    // keeps both real roots and asks for a name that neither holds.
    EXPECT_TRUE(GuardStyle::resource(light, empty.path(), QString::fromStdString(empty.path().string())).isEmpty());
    EXPECT_TRUE(GuardStyle::resource(QStringLiteral("Woodcut/none.png"), bundle.path(), module).isEmpty());
}

TEST(Resources, TheBuildRenderedTheWoodcutsIntoTheBundleAndTheModule) {
    struct Row {
        const char* name;
        QSize size;
        QColor ink;
    };
    const Row rows[] = {
        {"Woodcut/light.png", {320, 290}, QColor(0x1A, 0x3B, 0x33)},
        {"Woodcut/dark.png", {320, 290}, QColor(0xAE, 0xCD, 0xBF)},
        {"Woodcut/mode-paw.png", {117, 75}, QColor(0x1A, 0x3B, 0x33)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QImage bundled(QStringLiteral(TOVEK_BUNDLE_RESOURCES "/") + QLatin1String(row.name));
        const QImage module(QString::fromLatin1(GuardStyle::moduleResources) + QLatin1Char('/') +
                            QLatin1String(row.name));
        // A fatal check, because the size and pixel checks below mean nothing on an image that
        // failed to load. It ends the whole test, so later rows are not reached.
        ASSERT_FALSE(bundled.isNull());
        EXPECT_EQ(bundled.size(), row.size);
        // QImage compares contents, so a module copy that is missing or was rendered differently
        // fails here too.
        EXPECT_EQ(module, bundled);
        EXPECT_TRUE(bundled.hasAlphaChannel());
        // On transparency, in the one ink: every opaque pixel is the ink.
        int opaque = 0;
        int corners = 0;
        for (int y = 0; y < bundled.height(); ++y) {
            for (int x = 0; x < bundled.width(); ++x) {
                const QRgb pixel = bundled.pixel(x, y);
                if (qAlpha(pixel) == 255) {
                    ++opaque;
                    // Within the rounding of overlapping antialiased strokes.
                    const int off = std::abs(qRed(pixel) - row.ink.red()) + std::abs(qGreen(pixel) - row.ink.green()) +
                                    std::abs(qBlue(pixel) - row.ink.blue());
                    // The allowance is the sum over the three channels: for the ink 1A 3B 33, a
                    // pixel 1B 3A 34 is off by 1 + 1 + 1 = 3 and still passes.
                    EXPECT_LE(off, 3) << x << "," << y;
                    // Stops at the first bad pixel instead of printing thousands. HasFailure
                    // covers the whole test so far, so an earlier size mismatch also ends it here.
                    if (testing::Test::HasFailure()) return;
                }
            }
        }
        for (const QPoint corner : {QPoint(0, 0), QPoint(bundled.width() - 1, bundled.height() - 1)})
            corners += qAlpha(bundled.pixel(corner));
        // At least a twentieth must be solid ink, so a blank or nearly blank rendering fails: 320
        // × 290 / 20 is 4640 pixels for the large woodcuts.
        EXPECT_GT(opaque, bundled.width() * bundled.height() / 20);
        // The sum adds alpha values, not pixels, so it is zero only when both corners are fully
        // transparent.
        EXPECT_EQ(corners, 0);
    }
}

// The symbol names of the shell's screens, and every name a view asks `GuardStyle.symbol` for.
std::set<QString> symbolNames() {
    // A name that a view computes or takes from a property is not found by the search below and
    // has to be listed here. The set drops names found twice.
    std::set<QString> names{"shield.lefthalf.filled",
                            "point.topleft.down.to.point.bottomright.curvepath",
                            "chart.bar.xaxis",
                            "person.crop.circle",
                            "arrow.right",
                            "lock.shield",
                            "location.north.circle.fill",
                            "link.circle.fill",
                            "link.circle",
                            "circle.fill",
                            "chevron.right",
                            "chevron.down",
                            "checkmark.shield.fill"};
    // Only a call with a single quoted literal matches, though it may span lines. The backslash
    // before the second quote must stay: a bare quote after the parenthesis would end the raw
    // string there.
    const QRegularExpression use(QStringLiteral(R"(GuardStyle\.symbol\(\s*"([^"]+)\"\s*\))"));
    QDirIterator files(QStringLiteral(TOVEK_SOURCE_DIR "/Sources"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = use.globalMatch(text); match.hasNext();)
            names.insert(match.next().captured(1));
    }
    return names;
}

TEST(Symbols, EveryNameTheViewsUseHasAMonochromeIconOnTheTwentyFourUnitGrid) {
    for (const QString& name : symbolNames()) {
        SCOPED_TRACE(name.toStdString());
        const QUrl url = GuardStyle::symbol(name);
        // The renderer wants a resource file name, not a URL: qrc:/a/b.svg has the path /a/b.svg,
        // which becomes :/a/b.svg.
        QSvgRenderer renderer(QLatin1Char(':') + url.path());
        ASSERT_TRUE(renderer.isValid()) << "no icon for the symbol " << name.toStdString();
        EXPECT_EQ(renderer.viewBoxF(), QRectF(0, 0, 24, 24));
        QImage image(48, 48, QImage::Format_ARGB32);
        // A new QImage holds uninitialised memory, and leftovers would count as drawn pixels.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) == 0) continue;
                ++drawn;
                // One colour (black), so a tint replaces it whole.
                EXPECT_EQ(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0) << x << "," << y;
                if (testing::Test::HasFailure()) return;
            }
        }
        // An icon can parse and still draw nothing. The image has 48 × 48 = 2304 pixels, so this
        // asks for a little under two percent of them.
        EXPECT_GT(drawn, 40);
    }
    // An unknown name must lead to no file, which shows that the icons found above are not one
    // shared fallback.
    EXPECT_FALSE(QFile::exists(QLatin1Char(':') + GuardStyle::symbol(QStringLiteral("no.such.symbol")).path()));
}

}  // namespace
}  // namespace tovek
