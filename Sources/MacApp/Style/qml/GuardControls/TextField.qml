// The plain text field: no bezel or frame (screens draw their own field backgrounds), ink text and cursor, the
// placeholder in the secondary colour.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import Tovek.Style

T.TextField {
    id: control

    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
                   || Math.max(contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding,
                             placeholder.implicitHeight + topPadding + bottomPadding)
    padding: 0
    font: GuardStyle.body
    color: GuardStyle.ink
    selectionColor: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.3)
    selectedTextColor: GuardStyle.ink
    placeholderTextColor: GuardStyle.secondary
    verticalAlignment: TextInput.AlignVCenter

    PlaceholderText {
        id: placeholder
        x: control.leftPadding
        y: control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.height - (control.topPadding + control.bottomPadding)
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        visible: !control.length && !control.preeditText && (!control.activeFocus || control.horizontalAlignment !== Qt.AlignHCenter)
        elide: Text.ElideRight
        renderType: control.renderType
    }
    background: null
}
