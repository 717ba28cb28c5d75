// The bottom tab bar: four equal buttons in a `surface` capsule (padding 8), 24 points from the sides and 14 from
// top and bottom, at most 620 wide and centred. The selected button is amber with actionInk text and carries the
// selected trait.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

Item {
    id: bar
    required property QtObject home  // HomeModel

    implicitHeight: capsule.height + 28

    Rectangle {
        id: capsule
        objectName: "tab-bar"
        width: Math.min(bar.width - 48, 620)
        height: row.implicitHeight + 16
        x: (bar.width - width) / 2
        y: 14
        radius: height / 2
        color: GuardStyle.surface

        RowLayout {
            id: row
            x: 8
            y: 8
            width: capsule.width - 16
            spacing: 8
            Repeater {
                model: [
                    { title: "连接", symbol: "shield.lefthalf.filled" },
                    { title: "线路", symbol: "point.topleft.down.to.point.bottomright.curvepath" },
                    { title: "用量", symbol: "chart.bar.xaxis" },
                    { title: "我的", symbol: "person.crop.circle" }
                ]
                delegate: GuardPlain {
                    id: tabButton
                    required property var modelData
                    required property int index
                    readonly property bool selected: bar.home.tab === index
                    objectName: "tab-button-" + index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1  // the four share the row equally
                    implicitHeight: 44
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.title
                    Accessible.selected: selected
                    onClicked: bar.home.tab = index
                    Rectangle {
                        anchors.fill: parent
                        radius: height / 2
                        color: tabButton.selected ? GuardStyle.amber : "transparent"
                    }
                    Row {
                        anchors.centerIn: parent
                        spacing: 6
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: tabButton.modelData.symbol
                            size: 16
                            color: tabButton.selected ? GuardStyle.actionInk : GuardStyle.ink
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: tabButton.modelData.title
                            textFormat: Text.PlainText
                            font.family: GuardStyle.headline.family
                            font.pointSize: 14
                            font.weight: Font.DemiBold
                            color: tabButton.selected ? GuardStyle.actionInk : GuardStyle.ink
                        }
                    }
                }
            }
        }
    }
}
