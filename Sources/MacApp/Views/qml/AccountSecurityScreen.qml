// "账户安全": the two flows' rows and the sign-out of the other devices with its confirmation; the store's account
// message (plain text) under it. Pushing a flow is the account tab's stack's business: the page asks by name.
import QtQuick
import QtQuick.Controls
import Tovek.Style

SecurityPage {
    id: page
    required property QtObject model  // AccountSecurityModel
    signal open(string name)
    objectName: "account-security-page"
    title: "账户安全"
    spacing: 22
    readonly property alias revokeDialog: revokeDialog
    // Each showing, including a return from a flow.
    onVisibleChanged: if (visible) model.shown()
    Component.onCompleted: model.shown()

    PageHeader {
        width: parent.width
        eyebrow: "ACCOUNT SECURITY"
        title: "安心，由你掌握。"
        subtitle: page.model.email
    }
    GuardCard {
        width: parent.width
        spacing: 22
        SecurityEntry {
            objectName: "security-password"
            width: parent.width
            title: "修改密码"
            detail: "通过邮箱验证码设置新密码"
            symbol: "lock.rotation"
            onClicked: page.open("password")
        }
        Divider { width: parent.width }
        SecurityEntry {
            objectName: "security-email"
            width: parent.width
            title: "更换登录邮箱"
            detail: "验证原邮箱，再绑定新邮箱"
            symbol: "envelope"
            onClicked: page.open("email")
        }
    }
    GuardCard {
        width: parent.width
        spacing: 14
        Row {
            spacing: 8
            Symbol { symbol: "iphone.and.arrow.forward"; size: 18; color: GuardStyle.ink; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "登录设备"; textFormat: Text.PlainText; font: GuardStyle.headline; color: GuardStyle.ink }
        }
        Text {
            width: parent.width
            text: "保留本机登录，退出其他设备的账户会话。此操作不会撤销 VPN 线路凭据。"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: GuardStyle.subheadline
            color: GuardStyle.secondary
        }
        Button {
            objectName: "revoke-others"
            text: "退出其他设备"
            enabled: page.model.revokeEnabled
            palette.buttonText: "#D0312D"
            onClicked: page.model.askRevoke()
        }
        Text {
            objectName: "account-message"
            visible: page.model.message !== ""
            width: parent.width
            text: page.model.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: GuardStyle.footnote
            color: GuardStyle.ink
        }
    }

    Dialog {
        id: revokeDialog
        objectName: "revoke-dialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        readonly property bool wanted: page.model.confirmRevoke
        onWantedChanged: wanted ? open() : close()
        title: "确认退出其他设备的登录会话？"
        onClosed: page.model.confirmRevoke = false
        footer: DialogButtonBox {
            Button { objectName: "revoke-confirm"; text: "确认退出其他设备"; palette.buttonText: "#D0312D"; onClicked: page.model.revoke() }
            Button { objectName: "revoke-cancel"; text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }
}
