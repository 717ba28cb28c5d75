// One traffic figure: the number large (46 points, semibold, monospaced digits), the unit after the first white
// space in the subheadline size on the same baseline. Read out as one element with the whole value.
import QtQuick
import Tovek.Style
import Tovek.Views

Row {
    id: headline
    property string value
    property real size: 46
    readonly property alias parts: split

    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: value

    HeadlineSplit { id: split; value: headline.value }
    Text {
        id: figure
        objectName: "headline-figure"
        text: split.figure
        textFormat: Text.PlainText
        font.family: GuardStyle.monoFamily ?? GuardStyle.headline.family
        font.pointSize: headline.size
        font.weight: Font.DemiBold
        color: GuardStyle.ink
        Accessible.ignored: true
    }
    Text {
        objectName: "headline-unit"
        visible: split.hasUnit
        anchors.baseline: figure.baseline
        text: split.unit
        textFormat: Text.PlainText
        font: GuardStyle.subheadline
        color: GuardStyle.ink
        Accessible.ignored: true
    }
}
