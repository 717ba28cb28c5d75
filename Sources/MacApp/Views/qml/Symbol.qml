// A monochrome symbol by its name ("chevron.right"), tinted at draw time.
import QtQuick
import QtQuick.Controls.impl

IconImage {
    property string symbol
    property real size: 16
    source: symbol === "" ? "" : "qrc:/tovek/symbols/" + symbol + ".svg"
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    Accessible.ignored: true
}
