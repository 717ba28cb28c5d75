// The pulsing green frame around the card of the exit in use: a 1.7-point line along the inner edge and a glow of
// the same green, both brighter at the pulse's height. One pulse lasts 3 s and is taken from the wall clock's
// seconds since 2001, so every outline on screen pulses in step; at most 24 frames a second, and none at all with
// reduce motion, where the pulse stays at its middle. It takes no clicks and is hidden from accessibility.
import QtQuick
import Qt5Compat.GraphicalEffects as Effects
import Tovek.Style

Item {
    id: outline
    property real radius: 16
    property bool reduceMotion: GuardStyle.reduceMotion ?? false
    // The pulse, 0 to 1; the tests read it.
    property real pulse: outline.pulseAt(Date.now() / 1000)
    readonly property color green: Qt.rgba(0.15, 0.84, 0.48, 1)
    objectName: "temporary-lease-outline"
    enabled: false
    Accessible.ignored: true

    function pulseAt(unixSeconds) {
        if (reduceMotion) return 0.5
        const t = unixSeconds - 978307200
        return (1 - Math.cos(2 * Math.PI * t / 3)) / 2
    }
    onReduceMotionChanged: pulse = pulseAt(Date.now() / 1000)

    Timer {
        objectName: "temporary-outline-timeline"
        interval: 1000 / 24
        repeat: true
        running: !outline.reduceMotion && outline.visible
        onTriggered: outline.pulse = outline.pulseAt(Date.now() / 1000)
    }
    Effects.Glow {
        objectName: "temporary-outline-glow"
        anchors.fill: frame
        source: frame
        color: Qt.rgba(outline.green.r, outline.green.g, outline.green.b, 0.24 + 0.32 * outline.pulse)
        radius: 2 + 4 * outline.pulse
        samples: 17
        spread: 0
    }
    Rectangle {
        id: frame
        objectName: "temporary-outline-frame"
        anchors.fill: parent
        radius: outline.radius
        color: "transparent"
        border.width: 1.7
        border.color: Qt.rgba(outline.green.r, outline.green.g, outline.green.b, 0.6 + 0.35 * outline.pulse)
    }
}
