// The store's transient notice as a bubble at the top of the window. The store decides what is shown and for how
// long; the overlay only draws the current notice. Every notice has its own id, so a new one (also with the text
// already shown) replaces the bubble as a new item: the old one fades out while the new one fades in, 0.15 s each.
import QtQuick
import Tovek.Style

Item {
    id: overlay
    // The store's notice family (NoticeAdapter): present, noticeID, message.
    required property QtObject notice
    // The bubble on screen, for the tests.
    readonly property Item bubble: shown
    property Item shown: null

    anchors.fill: parent

    Component {
        id: bubbleComponent
        Rectangle {
            id: bubble
            property string noticeID
            property alias text: label.text
            property alias lineCount: label.lineCount
            readonly property real textWidth: label.width
            property bool leaving: false

            // Centred, within 24 points of each side.
            x: (overlay.width - width) / 2
            y: 8
            width: Math.min(label.implicitWidth + 32, overlay.width - 48)
            height: label.implicitHeight + 32
            radius: 18
            color: GuardStyle.ink
            opacity: 0
            Accessible.role: Accessible.StaticText
            Accessible.name: label.text

            Text {
                id: label
                x: 16
                y: 16
                width: bubble.width - 32
                color: "white"
                font: GuardStyle.footnote
                textFormat: Text.PlainText  // a notice may carry a service's text: never rich text
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }

            // The shadow: black at 33 %, radius 8, 3 down.
            Rectangle {
                z: -1
                x: 0
                y: 3
                width: parent.width
                height: parent.height
                radius: parent.radius
                color: Qt.rgba(0, 0, 0, 0.33)
            }

            Behavior on opacity {
                NumberAnimation { duration: 150; easing.type: Easing.InOutQuad }
            }
            // Gone once faded out; a moment later, so whoever watched the fade still finds it.
            onOpacityChanged: if (leaving && opacity === 0) destroy(1000)
            Component.onCompleted: opacity = 1
        }
    }

    function follow() {
        const id = notice.present ? notice.noticeID : ""
        if (shown && shown.noticeID === id) return
        if (shown) {
            shown.leaving = true
            shown.opacity = 0
            shown = null
        }
        if (id !== "") shown = bubbleComponent.createObject(overlay, { noticeID: id, text: notice.message })
    }

    Connections {
        target: overlay.notice
        function onNoticeChanged() { overlay.follow() }
    }
    Component.onCompleted: follow()
}
