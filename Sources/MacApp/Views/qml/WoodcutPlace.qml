// Where a woodcut stands: the design system's WoodcutMark at `markHeight`, in a frame 1.1 times as wide; the frame
// keeps its size, empty, where the mark cannot be loaded.
import QtQuick

Item {
    id: place
    property real markHeight: 60
    width: markHeight * 1.1
    height: markHeight
    enabled: false
    Accessible.ignored: true
    Loader {
        anchors.fill: parent
        source: "qrc:/tovek/style/WoodcutMark.qml"
        onLoaded: item.height = Qt.binding(() => place.markHeight)
    }
}
