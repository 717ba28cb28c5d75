// The frame of the pushed account pages: a scrolling column at most 620 points wide with a 24-point margin on
// `paper`, the page's title for the stack, `tabVisible` (guardTabVisible of the tab that pushed it) and `closed`,
// which the stack answers with a pop.
import QtQuick
import QtQuick.Controls
import Tovek.Style

Rectangle {
    id: frame
    property string title
    property bool tabVisible: true
    property real spacing: 24
    default property alias content: column.data
    signal closed()
    color: GuardStyle.paper

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 48
        Column {
            id: column
            x: Math.max(24, (scroll.availableWidth - width) / 2)
            y: 24
            width: Math.min(scroll.availableWidth - 48, 620)
            spacing: frame.spacing
        }
    }
}
