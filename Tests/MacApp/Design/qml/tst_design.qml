// The design system's pixels under a display: the tokens in both appearances, a switch of the shared provider
// recolouring a live item, MoxMark's geometry, WoodcutMark's frame and its two resource roots, and the controls
// style. Screenshots of the components in light and dark go to the GUI artifact folder.
import QtQuick
import QtQuick.Controls
import QtTest
import Tovek.Style

Item {
    id: root
    width: 420
    height: 300

TestCase {
    id: testCase
    name: "Design"
    when: windowShown

    Component {
        id: swatches
        Rectangle {
            width: 180
            height: 60
            color: GuardStyle.paper
            property alias surface: surface
            property alias card: card
            Rectangle { id: surface; x: 60; width: 60; height: 60; color: GuardStyle.surface }
            // A card as GuardCard draws one: the surface, and over it the 1-point border in ink at 15 %.
            Rectangle {
                id: card
                x: 120
                width: 60
                height: 60
                color: GuardStyle.surface
                Rectangle {
                    anchors.fill: parent
                    color: "transparent"
                    border.width: 1
                    border.color: GuardStyle.cardBorder
                }
            }
        }
    }
    Component { id: mark; MoxMark { size: 54 } }
    Component { id: woodcut; WoodcutMark { height: 60 } }
    Component {
        id: controls
        Column {
            spacing: 8
            property alias button: button
            property alias disabled: disabled
            property alias field: field
            Button { id: button; text: "同步线路"; icon.source: GuardStyle.symbol("arrow.right") }
            Button { id: disabled; text: "开启守护"; enabled: false }
            TextField { id: field; width: 120; placeholderText: "邮箱" }
        }
    }
    Component {
        id: sheet
        Rectangle {
            width: 400
            height: 150
            color: GuardStyle.paper
            Row {
                x: 10; y: 10; spacing: 12
                MoxMark { size: 54 }
                WoodcutMark { height: 60 }
                Rectangle {
                    width: 120; height: 80; radius: 20
                    color: GuardStyle.surface
                    border.color: GuardStyle.cardBorder
                    Text { anchors.centerIn: parent; text: "连接状态"; color: GuardStyle.ink; font: GuardStyle.headline }
                }
                Button { text: "同步线路"; icon.source: GuardStyle.symbol("chevron.right") }
            }
        }
    }

    function cleanup() {
        rig.setAppearance("")
        rig.setResourceRoots(rig.bundleResources, ":/TovekMac_MacApp.bundle")
    }

    // Within one step of 8 bits per channel (the scene graph's blending rounds).
    function near(actual, expected, what) {
        const close = Math.abs(actual.r - expected.r) <= 1.5 / 255 && Math.abs(actual.g - expected.g) <= 1.5 / 255
                      && Math.abs(actual.b - expected.b) <= 1.5 / 255 && Math.abs(actual.a - expected.a) <= 1.5 / 255
        verify(close, what + ": " + actual + " is not " + expected)
    }
    function over(top, alpha, ground) {
        return Qt.rgba(top.r * alpha + ground.r * (1 - alpha), top.g * alpha + ground.g * (1 - alpha),
                       top.b * alpha + ground.b * (1 - alpha), 1)
    }

    function test_tokens_in_both_appearances_and_a_live_recolour() {
        rig.setAppearance("light")
        const item = createTemporaryObject(swatches, root)
        const card = item.card
        waitForRendering(item)
        let image = grabImage(item)
        near(image.pixel(30, 30), Qt.color("#F7F5EB"), "light paper")
        near(image.pixel(90, 30), Qt.color("#FFFDF7"), "light surface")
        near(image.pixel(150, 0), over(Qt.color("#1A3B33"), 0.15, Qt.color("#FFFDF7")), "light card border")
        near(image.pixel(150, 30), Qt.color("#FFFDF7"), "light card")

        // The same items redraw in the dark values: nothing is made again.
        rig.setAppearance("dark")
        compare(item.card, card)
        waitForRendering(item)
        image = grabImage(item)
        near(image.pixel(30, 30), Qt.color("#121A17"), "dark paper")
        near(image.pixel(90, 30), Qt.rgba(0.10, 0.15, 0.13, 1), "dark surface")
        near(image.pixel(150, 0), over(Qt.color("#AECDBF"), 0.15, Qt.rgba(0.10, 0.15, 0.13, 1)), "dark card border")

        // An appearance that names no scheme draws light.
        rig.setAppearance("none")
        waitForRendering(item)
        near(grabImage(item).pixel(30, 30), Qt.color("#F7F5EB"), "paper without a scheme")
        compare(GuardStyle.actionInk, Qt.rgba(0.10, 0.23, 0.20, 1))
        compare(GuardStyle.amber, Qt.color("#F2A838"))
    }

    function test_moxmark_at_54_is_the_figure_at_half_its_coordinates() {
        const item = createTemporaryObject(mark, root)
        compare(item.width, 54)
        compare(item.height, 54)
        waitForRendering(item)
        const image = grabImage(item)
        const ink = Qt.color("#1A3B33")
        const amber = Qt.color("#F2A838")
        near(image.pixel(27, 16), ink, "forehead")
        near(image.pixel(20, 24), Qt.color("white"), "left eye")
        near(image.pixel(33, 24), Qt.color("white"), "right eye")
        near(image.pixel(27, 34), amber, "nose")
        near(image.pixel(6, 6), amber, "ground")
        near(image.pixel(0, 0), Qt.color("white"), "outside the rounded corner (the window's ground)")
        // Below the ears the head alone is ink: on the row at 39.5 points (79 units) it spans 13.3 to 40.7,
        // inside the head's x 12 to 42.
        let left = -1
        let right = -1
        for (let x = 0; x < 54; ++x) {
            const pixel = image.pixel(x, 39)
            if (Math.abs(pixel.r - ink.r) < 0.02 && Math.abs(pixel.g - ink.g) < 0.02 && Math.abs(pixel.b - ink.b) < 0.02) {
                if (left < 0) left = x
                right = x
            }
        }
        verify(left >= 12 && left <= 15, "the head starts at " + left)
        verify(right >= 39 && right <= 41, "the head ends at " + right)
        near(image.pixel(11, 39), amber, "left of the head")
        near(image.pixel(42, 39), amber, "right of the head")
        // The ears hang beside the head.
        near(image.pixel(6, 30), ink, "left ear")
        near(image.pixel(47, 30), ink, "right ear")
    }

    function test_woodcut_frame_and_its_two_resource_roots() {
        rig.setAppearance("light")
        rig.setResourceRoots(rig.bundleResources, ":/TovekMac_MacApp.bundle")
        let item = createTemporaryObject(woodcut, root)
        compare(item.width, 66)
        compare(item.height, 60)
        compare(item.opacity, 0.76)
        compare(item.enabled, false)
        compare(item.Accessible.ignored, true)
        let image = findChild(item, "woodcut-image")
        compare(image.source, "file://" + rig.bundleResources + "/Woodcut/light.png")
        compare(image.status, Image.Ready)
        rig.setAppearance("dark")
        compare(image.source, "file://" + rig.bundleResources + "/Woodcut/dark.png")

        // A bundle without the folder: the module's copy.
        rig.setResourceRoots(rig.emptyFolder(), ":/TovekMac_MacApp.bundle")
        item = createTemporaryObject(woodcut, root)
        image = findChild(item, "woodcut-image")
        compare(image.source, "qrc:/TovekMac_MacApp.bundle/Woodcut/dark.png")
        compare(image.status, Image.Ready)

        // Neither has it: an empty frame of the same size.
        rig.setResourceRoots(rig.emptyFolder(), rig.emptyFolder())
        item = createTemporaryObject(woodcut, root)
        image = findChild(item, "woodcut-image")
        compare(image.source, "")
        compare(image.status, Image.Null)
        compare(item.width, 66)
        compare(item.height, 60)
    }

    function test_the_controls_style_is_plain_with_the_one_opacity_rule() {
        const item = createTemporaryObject(controls, root)
        waitForRendering(item)
        compare(item.button.background, null)
        compare(item.button.padding, 0)
        compare(item.button.opacity, 1)
        compare(item.button.icon.color, GuardStyle.ink)
        compare(item.disabled.opacity, 0.45)
        mousePress(item.button)
        compare(item.button.opacity, 0.75)
        mouseRelease(item.button)
        compare(item.button.opacity, 1)
        compare(item.field.background, null)
        compare(item.field.color, GuardStyle.ink)
        compare(GuardStyle.actionOpacity(false, true), 0.45)
    }

    function test_screenshots_of_the_components_in_both_appearances() {
        for (const scheme of ["light", "dark"]) {
            rig.setAppearance(scheme)
            const item = createTemporaryObject(sheet, root)
            waitForRendering(item)
            grabImage(item).save(rig.artifact("design-components-" + scheme + ".png"))
        }
    }
}
}
