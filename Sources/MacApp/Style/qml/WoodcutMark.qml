// The woodcut illustration beside editorial headers: the bundle's "Woodcut/dark.png" in the dark appearance, else
// "Woodcut/light.png", fitted into a frame 1.1 times as wide as its height, at 76 % opacity. Decoration: it takes
// no click (they reach what lies below) and gives accessibility nothing. Without an image the frame stays, empty.
import QtQuick
import Tovek.Style

Item {
    id: mark

    implicitHeight: 60
    implicitWidth: height * 1.1
    width: height * 1.1
    opacity: 0.76
    enabled: false
    Accessible.ignored: true

    Image {
        objectName: "woodcut-image"
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        asynchronous: false
        source: GuardStyle.resource(GuardStyle.dark ? "Woodcut/dark.png" : "Woodcut/light.png")
        Accessible.ignored: true
    }
}
