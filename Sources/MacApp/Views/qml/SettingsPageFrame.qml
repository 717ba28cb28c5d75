// The frame of a pushed settings page: paper to the window's edges, a vertical scroll with its bar shown, one column
// at most 620 points wide, centred, 24 points from every edge, its parts 22 points apart. `onShow` is whether the
// page is in view: the active page of its StackView, or simply visible outside one.
import QtQuick
import QtQuick.Controls
import Tovek.Style

Rectangle {
    id: frame
    property string title
    property real spacing: 22
    default property alias content: column.data
    readonly property bool onShow: StackView.view ? StackView.status === StackView.Active : visible
    color: GuardStyle.paper

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        contentWidth: availableWidth
        Item {
            width: scroll.availableWidth
            implicitHeight: column.implicitHeight + 48
            Column {
                id: column
                width: Math.min(620, parent.width - 48)
                x: (parent.width - width) / 2
                y: 24
                spacing: frame.spacing
            }
        }
    }
}
