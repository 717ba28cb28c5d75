// A control that keeps its own look but answers pressing and disabling: the whole label at 0.75 while pressed,
// 0.45 while disabled; the full rectangle is clickable.
import QtQuick
import QtQuick.Templates as T

T.AbstractButton {
    id: control
    opacity: !enabled ? 0.45 : pressed ? 0.75 : 1
    focusPolicy: Qt.StrongFocus
    padding: 0
    background: null
    contentItem: null
}
