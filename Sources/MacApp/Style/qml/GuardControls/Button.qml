// `GuardPlainButtonStyle`, every button's default: the label as it is (text and icon in ink, the icon tinted at draw
// time), no padding or background, the whole rectangle clickable, and the one press-and-disable rule: opacity 1 at
// rest, 0.75 while pressed, 0.45 when disabled. Screens that want another look set their own background.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import Tovek.Style

T.Button {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 0
    spacing: 6
    font: GuardStyle.body
    icon.width: 16
    icon.height: 16
    icon.color: GuardStyle.ink
    opacity: GuardStyle.actionOpacity(control.enabled, control.down)

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: GuardStyle.ink
    }
    background: null
}
