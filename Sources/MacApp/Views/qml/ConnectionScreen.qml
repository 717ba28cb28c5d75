// The connection tab: whether the guard is on, the line in use, the routing mode, the connect button or the
// recovery controls, the temporary exit's card and the connection settings. Everything shown comes from the
// screen's model (ConnectionScreenModel); this file only lays it out. Wide from 840 points: the card and the side
// column (at most 354 wide) side by side, else stacked at full width. Pulling past the top syncs.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

Flickable {
    id: page
    required property QtObject screen  // ConnectionScreenModel
    required property QtObject home    // HomeModel: the line row opens the lines tab
    readonly property bool wide: width >= 840
    property bool showTemporaryProxy: false
    property QtObject temporary: null  // TemporaryPageModel: the card opens the page over this screen

    objectName: "connection-screen"
    contentWidth: width
    contentHeight: column.implicitHeight + 48
    boundsBehavior: Flickable.DragOverBounds
    clip: true
    onDragEnded: if (contentY < -64) page.screen.refresh()

    Rectangle { parent: page; z: -1; anchors.fill: parent; color: GuardStyle.paper }

    ColumnLayout {
        id: column
        x: 24 + Math.max(0, (page.width - 48 - width) / 2)
        y: 24
        width: Math.min(page.width - 48, 960 - 48)
        spacing: 18

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            EditorialHeader {
                Layout.fillWidth: true
                eyebrow: "YOUR DAILY COMPANION"
                title: "下一站，自由。"
            }
            Column {
                Layout.preferredWidth: 64
                Layout.alignment: Qt.AlignTop
                topPadding: 14
                spacing: 6
                MoxMark { size: 34; anchors.horizontalCenter: parent.horizontalCenter }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "托维"
                    textFormat: Text.PlainText
                    font.family: GuardStyle.headline.family
                    font.pointSize: (GuardStyle.caption ?? GuardStyle.footnote).pointSize
                    font.weight: Font.DemiBold
                    color: GuardStyle.ink
                }
            }
        }

        GridLayout {
            objectName: "connection-body"
            Layout.fillWidth: true
            columns: page.wide ? 2 : 1
            columnSpacing: 20
            rowSpacing: 16

            GuardCard {
                id: card
                objectName: "connection-card"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                inset: 18
                spacing: 14

                RowLayout {
                    width: parent.width
                    spacing: 12
                    Column {
                        Layout.fillWidth: true
                        spacing: 8
                        Row {
                            spacing: 4
                            Symbol { symbol: "shield.lefthalf.filled"; size: 12; color: GuardStyle.secondary ?? GuardStyle.ink }
                            Text {
                                text: "连接状态"
                                textFormat: Text.PlainText
                                font: GuardStyle.caption ?? GuardStyle.footnote
                                color: GuardStyle.secondary ?? GuardStyle.ink
                            }
                        }
                        Text {
                            objectName: "connection-status-word"
                            text: page.screen.statusWord
                            textFormat: Text.PlainText
                            font.family: GuardStyle.headline.family
                            font.pointSize: 41
                            font.bold: true
                            color: GuardStyle.ink
                        }
                    }
                    WoodcutMark { height: 96 }
                }
                Divider { width: parent.width }
                GuardPlain {
                    objectName: "connection-line-row"
                    width: parent.width
                    implicitHeight: lineRow.implicitHeight
                    Accessible.name: page.screen.lineName
                    onClicked: page.home.tab = 1
                    RowLayout {
                        id: lineRow
                        width: parent.width
                        spacing: 10
                        Symbol { symbol: "location.north.circle.fill"; size: 22; color: GuardStyle.amber }
                        Column {
                            Layout.fillWidth: true
                            spacing: 3
                            Text {
                                text: "当前线路"
                                textFormat: Text.PlainText
                                font: GuardStyle.caption ?? GuardStyle.footnote
                                color: GuardStyle.secondary ?? GuardStyle.ink
                            }
                            Text {
                                objectName: "connection-line-name"
                                width: parent.width
                                text: page.screen.lineName
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: GuardStyle.headline
                                color: GuardStyle.ink
                            }
                        }
                        Text {
                            text: "切换"
                            textFormat: Text.PlainText
                            font: GuardStyle.caption ?? GuardStyle.footnote
                            color: GuardStyle.secondary ?? GuardStyle.ink
                        }
                        Symbol { symbol: "chevron.right"; size: 12; color: GuardStyle.secondary ?? GuardStyle.ink }
                    }
                }
                Divider { width: parent.width }
                RoutingModeSwitch {
                    width: parent.width
                    mode: page.screen.mode
                    enabled: page.screen.modeSwitchEnabled
                    onPicked: (mode) => page.screen.selectMode(mode)
                }
                Loader {
                    objectName: "connection-action-area"
                    width: parent.width
                    sourceComponent: page.screen.actionArea === "issueActions" ? issueActions
                                   : page.screen.actionArea === "stopRecovery" ? stopRecovery : connectButton
                }
            }

            Column {
                objectName: "connection-side-column"
                Layout.fillWidth: !page.wide
                Layout.preferredWidth: page.wide ? 354 : -1
                Layout.maximumWidth: page.wide ? 354 : Number.POSITIVE_INFINITY
                Layout.alignment: Qt.AlignTop
                spacing: 16
                TemporaryCard {
                    width: parent.width
                    screen: page.screen
                    onClicked: page.showTemporaryProxy = true
                }
            }
        }
    }

    Component {
        id: connectButton
        GuardConnectionButton {
            buttonState: page.screen.buttonState
            title: page.screen.buttonTitle
            enabled: page.screen.buttonEnabled
            onClicked: page.screen.toggle()
        }
    }
    Component {
        id: issueActions
        ConnectionIssueActions { screen: page.screen }
    }
    Component {
        id: stopRecovery
        StopRecoveryButton { screen: page.screen }
    }
    Loader {
        parent: page
        z: 10
        anchors.fill: parent
        active: page.showTemporaryProxy && page.temporary !== null
        sourceComponent: TemporaryProxyPage {
            model: page.temporary
            onDone: page.showTemporaryProxy = false
        }
    }
}
