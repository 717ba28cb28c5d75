// An allowance as a thin amber bar on a faint ink track, 4 points high. The fraction comes raw: it is clamped to
// 0…1, and NaN (no fraction) draws only the track.
import QtQuick
import Tovek.Style
import Tovek.Views

Item {
    id: track
    property real fraction: 0
    readonly property alias fill: fill

    implicitHeight: 4
    height: 4
    Accessible.role: Accessible.ProgressBar
    Accessible.description: fill.indeterminate ? "" : Math.round(fill.fraction * 100) + "%"

    TrackFill { id: fill; value: track.fraction }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.1)
    }
    Rectangle {
        objectName: "allowance-fill"
        width: track.width * fill.fraction
        height: parent.height
        visible: !fill.indeterminate && width > 0
        radius: height / 2
        color: GuardStyle.amber
    }
}
