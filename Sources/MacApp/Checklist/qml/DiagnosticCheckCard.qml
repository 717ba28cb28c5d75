// The check card: title, heading with the progress or the outcome, the explanation, one row per check and the
// button that starts, repeats or cancels the check. Everything it shows comes from the screen's adapter.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style

Rectangle {
    id: card
    property var screen
    property bool dark: GuardStyle.dark
    readonly property color secondary: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.62)

    implicitHeight: content.implicitHeight + 36
    radius: 18
    color: GuardStyle.surface

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 18
        spacing: 12

        Label {
            text: "☑ 连接检查"
            font: GuardStyle.headline
            color: GuardStyle.ink
        }
        RowLayout {
            objectName: "check-heading"
            spacing: 12
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: headingText.text
            CheckMark {
                appearance: card.screen.headingAppearance
                tint: card.screen.color(card.screen.headingAppearance, card.dark)
                Layout.alignment: Qt.AlignTop
            }
            Label {
                id: headingText
                objectName: "check-heading-text"
                text: card.screen.heading
                font: GuardStyle.headline
                color: GuardStyle.ink
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Label {
            text: "检查系统对两个探测目标的代理和路由选择，并通过所选线路验证 DNS 应答。连接前后均可检查，保留当前网络设置。"
            font: GuardStyle.footnote
            color: card.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Repeater {
                id: rows
                objectName: "check-rows"
                model: card.screen.rows
                delegate: ColumnLayout {
                    id: row
                    required property int index
                    required property string title
                    required property string label
                    required property string appearance
                    required property string detail
                    required property string repair
                    readonly property color tint: card.screen.color(appearance, card.dark)
                    // The status moves under the title when both do not fit on one line.
                    readonly property bool narrow: titleLabel.implicitWidth + statusLabel.implicitWidth + 12 > body.width
                    objectName: "check-row-" + index
                    spacing: 0
                    Layout.fillWidth: true
                    Rectangle {
                        visible: row.index > 0
                        height: 1
                        color: card.secondary
                        opacity: 0.3
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        spacing: 12
                        Layout.fillWidth: true
                        Layout.topMargin: 12
                        Layout.bottomMargin: 12
                        Accessible.role: Accessible.StaticText
                        Accessible.name: row.title + " " + row.label
                        CheckMark {
                            appearance: row.appearance
                            tint: row.tint
                            Layout.alignment: Qt.AlignTop
                        }
                        Column {
                            id: body
                            spacing: 5
                            Layout.fillWidth: true
                            Item {
                                width: body.width
                                height: row.narrow ? titleLabel.height + 4 + statusLabel.height
                                                   : Math.max(titleLabel.height, statusLabel.height)
                                Label {
                                    id: titleLabel
                                    text: row.title
                                    font.family: GuardStyle.subheadline.family
                                    font.pointSize: GuardStyle.subheadline.pointSize
                                    font.weight: Font.DemiBold
                                    color: GuardStyle.ink
                                }
                                Label {
                                    id: statusLabel
                                    objectName: "check-status-" + row.index
                                    x: row.narrow ? 0 : body.width - width
                                    y: row.narrow ? titleLabel.height + 4 : titleLabel.baselineOffset - baselineOffset
                                    text: row.label
                                    font.family: GuardStyle.footnote.family
                                    font.pointSize: GuardStyle.footnote.pointSize
                                    font.weight: Font.DemiBold
                                    color: row.tint
                                }
                            }
                            Label {
                                visible: row.detail.length > 0
                                width: body.width
                                text: row.detail
                                font: GuardStyle.subheadline
                                color: card.secondary
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                            }
                            Column {
                                visible: row.repair.length > 0
                                spacing: 3
                                topPadding: 3
                                Label {
                                    text: "建议"
                                    font.family: GuardStyle.footnote.family
                                    font.pointSize: GuardStyle.footnote.pointSize
                                    font.weight: Font.DemiBold
                                    color: row.tint
                                }
                                Label {
                                    width: body.width
                                    text: row.repair
                                    font: GuardStyle.subheadline
                                    color: GuardStyle.ink
                                    wrapMode: Text.Wrap
                                    textFormat: Text.PlainText
                                }
                            }
                        }
                    }
                }
            }
        }
        Button {
            id: action
            objectName: "check-button"
            text: card.screen.buttonTitle
            onClicked: card.screen.press()
            Layout.fillWidth: true
            contentItem: Label {
                text: action.text
                color: "white"
                font: GuardStyle.headline
                horizontalAlignment: Text.AlignHCenter
            }
            background: Rectangle {
                radius: 12
                color: GuardStyle.actionInk
                opacity: action.down ? 0.75 : action.enabled ? 1 : 0.45
            }
        }
    }
}
