// Where the application's mark stands: the design system's MoxMark at `size` when it is registered, else the
// mark's amber ground alone, so the layout is the same either way. Decoration.
import QtQuick

Item {
    id: place
    property real size: 52
    width: size
    height: size
    Accessible.ignored: true
    Rectangle {
        id: ground
        anchors.fill: parent
        radius: place.size * 30 / 108
        color: "#F2A838"
    }
    Component.onCompleted: {
        try {
            const mark = Qt.createQmlObject("import Tovek.Style; MoxMark { anchors.fill: parent }", place, "MoxMark")
            mark.size = Qt.binding(() => place.size)
            ground.visible = false
        } catch (e) {
        }
    }
}
