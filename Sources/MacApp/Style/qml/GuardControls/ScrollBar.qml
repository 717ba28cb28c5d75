// The overlay scroll bar: a thin ink knob over the content (it takes no layout room), shown only while the content
// overflows and the view is in use, fading out shortly after.
import QtQuick
import QtQuick.Templates as T
import Tovek.Style

T.ScrollBar {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 2
    visible: control.policy !== T.ScrollBar.AlwaysOff
    minimumSize: orientation === Qt.Horizontal ? height / width : width / height

    contentItem: Rectangle {
        implicitWidth: control.interactive ? 7 : 4
        implicitHeight: control.interactive ? 7 : 4
        radius: width / 2
        color: GuardStyle.ink
        opacity: 0.0

        states: State {
            name: "shown"
            when: control.policy === T.ScrollBar.AlwaysOn || (control.active && control.size < 1.0)
            PropertyChanges { target: control.contentItem; opacity: 0.45 }
        }
        transitions: Transition {
            from: "shown"
            SequentialAnimation {
                PauseAnimation { duration: 450 }
                NumberAnimation { target: control.contentItem; property: "opacity"; duration: 200; to: 0.0 }
            }
        }
    }
}
