// The connection preferences panel: the TUN and system-proxy switches and the failover policy. Everything it
// shows comes from its model (SettingsModels.connection); a switch or the menu only calls the model, and the
// control's value is bound to the store's, so a change the store does not apply leaves it where it was.
import QtQuick
import QtQuick.Controls
import Tovek.Style

GuardCard {
    id: panel
    property var model: null
    objectName: "connection-settings"
    inset: 18
    spacing: 14

    component SwitchRow: Item {
        id: row
        property string title
        property string detail
        property bool value
        property bool disabled
        property string identifier
        signal flipped(bool on)
        width: parent.width
        implicitHeight: Math.max(texts.implicitHeight, toggle.implicitHeight)
        enabled: !disabled
        opacity: GuardStyle.actionOpacity(enabled, false)
        Column {
            id: texts
            anchors.left: parent.left
            anchors.right: toggle.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 5
            Text {
                text: row.title
                textFormat: Text.PlainText
                font.family: GuardStyle.subheadline.family
                font.pointSize: GuardStyle.subheadline.pointSize
                font.weight: Font.DemiBold
                color: GuardStyle.ink
            }
            Text {
                width: parent.width
                height: Math.max(28, implicitHeight)
                text: row.detail
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                verticalAlignment: Text.AlignTop
                font: GuardStyle.caption
                color: GuardStyle.secondary
            }
        }
        Switch {
            id: toggle
            objectName: row.identifier
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            checked: row.value
            Accessible.name: row.title
            // The click flipped `checked` and broke the binding: put the binding back, then ask the model.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => row.value)
                row.flipped(wanted)
            }
        }
    }

    Text {
        text: "连接偏好"
        textFormat: Text.PlainText
        font: GuardStyle.headline
        color: GuardStyle.ink
    }
    SwitchRow {
        objectName: "tun-row"
        title: "TUN 模式"
        detail: panel.model ? panel.model.tunStatus : ""
        value: panel.model ? panel.model.tunEnabled : false
        disabled: panel.model ? panel.model.tunDisabled : true
        identifier: "tun-mode"
        onFlipped: (on) => panel.model.setTun(on)
    }
    SwitchRow {
        objectName: "proxy-row"
        title: "系统代理模式"
        detail: "供浏览器等支持系统代理的应用使用。"
        value: panel.model ? panel.model.systemProxyEnabled : false
        disabled: panel.model ? panel.model.proxyDisabled : true
        identifier: "system-proxy-mode"
        onFlipped: (on) => panel.model.setSystemProxy(on)
    }
    Text {
        width: parent.width
        text: "TUN 开启后，测速、游戏等应用也能使用代理。两个开关可独立开启；全部关闭时停止连接。"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.caption
        color: GuardStyle.secondary
    }
    Divider { width: parent.width }
    Item {
        width: parent.width
        implicitHeight: Math.max(32, menuButton.implicitHeight)
        Rectangle {
            id: tile
            width: 32
            height: 32
            radius: 10
            anchors.verticalCenter: parent.verticalCenter
            color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.07)
        }
        Text {
            anchors.left: tile.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "节点故障策略"
            textFormat: Text.PlainText
            font: GuardStyle.subheadline
            color: GuardStyle.ink
        }
        Button {
            id: menuButton
            objectName: "failover-policy"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            topPadding: 8
            bottomPadding: 8
            enabled: panel.model ? panel.model.policyMenuEnabled : false
            text: panel.model ? panel.model.policyLabel : ""
            Accessible.name: "节点故障策略：" + text
            onClicked: menu.open()
            Menu {
                id: menu
                objectName: "failover-policy-menu"
                title: "节点故障策略"
                Repeater {
                    model: panel.model ? panel.model.policyLabels : []
                    MenuItem {
                        required property int index
                        required property string modelData
                        text: modelData
                        checkable: true
                        checked: panel.model && panel.model.policyIndex === index
                        onTriggered: panel.model.choosePolicy(index)
                    }
                }
            }
        }
    }
}
