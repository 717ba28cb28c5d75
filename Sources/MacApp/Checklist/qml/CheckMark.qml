// A check's mark: a spinner while working, else a ring in the look's colour with the look's glyph. Decorative.
import QtQuick
import QtQuick.Controls

Item {
    id: mark
    property string appearance: "pending"
    property color tint: "#66675F"
    implicitWidth: 20
    implicitHeight: 20
    Accessible.ignored: true

    readonly property var glyphs: ({
        "pending": "", "success": "✓", "failure": "✕", "attention": "!", "skipped": "–", "stale": "↻"
    })

    BusyIndicator {
        anchors.fill: parent
        visible: mark.appearance === "working"
        running: visible
        palette.dark: mark.tint
    }
    Rectangle {
        anchors.fill: parent
        visible: mark.appearance !== "working"
        radius: width / 2
        color: "transparent"
        border.color: mark.tint
        border.width: 1.5
        Text {
            anchors.centerIn: parent
            text: mark.glyphs[mark.appearance] || ""
            color: mark.tint
            font.pixelSize: 13
            font.bold: true
        }
    }
}
