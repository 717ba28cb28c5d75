// The connect button. It decides nothing: the screen gives the state, the optional caller title and the enabled
// flag; ConnectButtonLook gives the title, indicator, symbol, accessibility value, ring, glow and whether the
// 24 fps timeline runs (only in the working states, never with reduce motion). The body: a 21-point rounded
// rectangle in actionInk (a green gradient while active); the working states' amber ring, a filled ring (the
// outline less its 2-point inset) under a conical gradient turning once every 3 s, fixed at 30° with reduce
// motion; the active state's mint outline and glow. Pressed: 0.98 scale, 0.85 opacity; disabled: half opacity.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Shapes
import QtQuick.Templates as T
import Qt5Compat.GraphicalEffects as Effects
import Tovek.Style
import Tovek.Views

T.AbstractButton {
    id: button
    property alias buttonState: look.state
    property alias title: look.title
    property bool reduceMotion: GuardStyle.reduceMotion ?? false
    // The view's state for the tests: the ring's angle (clockwise from the reference) and the look.
    readonly property alias look: look
    property real ringDegrees: look.ringAngle(0)
    readonly property color mint: Qt.rgba(0.34, 0.83, 0.60, 1)

    objectName: "guard-connection-button"
    implicitHeight: 62
    implicitWidth: 320
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: look.shownTitle
    Accessible.description: look.accessibilityValue

    ConnectButtonLook { id: look; reduceMotion: button.reduceMotion }

    Timer {
        objectName: "connection-timeline"
        interval: 1000 / look.framesPerSecond
        repeat: true
        running: look.timelineRunning && button.visible
        onTriggered: button.ringDegrees = look.ringAngle(Date.now() / 1000)
    }
    Connections {
        target: look
        function onChanged() { if (!look.timelineRunning) button.ringDegrees = look.ringAngle(0) }
    }

    scale: pressed && enabled ? 0.98 : 1
    opacity: (pressed && enabled ? 0.85 : 1) * (enabled ? 1 : 0.5)
    Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
    Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }

    background: Item {
        Effects.DropShadow {
            objectName: "connection-glow"
            anchors.fill: body
            source: body
            visible: look.glow
            color: Qt.rgba(button.mint.r, button.mint.g, button.mint.b, 0.275)
            radius: 14.5
            samples: 30
            verticalOffset: 2
            horizontalOffset: 0
        }
        Rectangle {
            id: body
            anchors.fill: parent
            radius: 21
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: look.glow ? Qt.rgba(0.12, 0.39, 0.29, 1) : GuardStyle.actionInk }
                GradientStop { position: 1; color: GuardStyle.actionInk }
            }
            border.width: look.glow ? 1.5 : 0
            border.color: Qt.rgba(button.mint.r, button.mint.g, button.mint.b, 0.625)
        }
        Shape {
            objectName: "connection-ring"
            anchors.fill: parent
            visible: look.ring
            ShapePath {
                strokeWidth: -1
                fillRule: ShapePath.OddEvenFill
                fillGradient: ConicalGradient {
                    centerX: button.width / 2
                    centerY: button.height / 2
                    // Qt turns counter-clockwise, the ring clockwise.
                    angle: -button.ringDegrees
                    GradientStop { position: 0; color: Qt.rgba(GuardStyle.amber.r, GuardStyle.amber.g, GuardStyle.amber.b, 0.1) }
                    GradientStop { position: 0.5; color: GuardStyle.amber }
                    GradientStop { position: 1; color: Qt.rgba(GuardStyle.amber.r, GuardStyle.amber.g, GuardStyle.amber.b, 0.1) }
                }
                PathSvg { path: button.roundedRect(0, button.width, button.height, 21) + button.roundedRect(2, button.width, button.height, 19) }
            }
        }
    }

    contentItem: Item {
        implicitHeight: 62
        Row {
            id: leading
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            BusyIndicator {
                visible: look.indicator === "progress"
                running: visible
                width: 20
                height: 20
                palette.dark: "white"
                Accessible.ignored: true
            }
            Rectangle {
                visible: look.indicator === "activeDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 9
                height: 9
                radius: 4.5
                color: Qt.rgba(0.63, 0.96, 0.77, 1)
                Accessible.ignored: true
            }
            Text {
                objectName: "connection-button-title"
                anchors.verticalCenter: parent.verticalCenter
                text: look.shownTitle
                textFormat: Text.PlainText
                color: "white"
                font: GuardStyle.headline
            }
        }
        IconImage {
            objectName: "connection-button-symbol"
            property string symbolName: look.symbol
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/tovek/symbols/" + look.symbol + ".svg"
            sourceSize: look.largeSymbol ? Qt.size(24, 24) : Qt.size(20, 20)
            color: "white"
            Accessible.ignored: true
        }
    }

    // An outline of a rounded rectangle inset by `inset`, as SVG path data.
    function roundedRect(inset, w, h, r) {
        const x0 = inset, y0 = inset, x1 = w - inset, y1 = h - inset
        return "M" + (x0 + r) + "," + y0 + " L" + (x1 - r) + "," + y0 + " A" + r + "," + r + " 0 0 1 " + x1 + "," + (y0 + r)
             + " L" + x1 + "," + (y1 - r) + " A" + r + "," + r + " 0 0 1 " + (x1 - r) + "," + y1
             + " L" + (x0 + r) + "," + y1 + " A" + r + "," + r + " 0 0 1 " + x0 + "," + (y1 - r)
             + " L" + x0 + "," + (y0 + r) + " A" + r + "," + r + " 0 0 1 " + (x0 + r) + "," + y0 + " Z "
    }
}
