// The sign-in screen: the e-mail and password of an existing account, no other links. What the button says and
// whether it acts, whether the fields take input and whether the local reset block shows come from the screen's
// model (LoginScreenModel); Return in either field does what the button does. No field takes the focus by itself.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style

Flickable {
    id: page
    required property QtObject login       // LoginScreenModel
    required property QtObject connection  // ConnectionScreenModel, for the offline guard panel
    property QtObject account: null        // AccountModels, for the panel's diagnostics

    // The reset confirmation, for the tests.
    readonly property alias resetDialog: resetDialog

    objectName: "login-screen"
    contentWidth: width
    contentHeight: column.implicitHeight + 56
    clip: true
    Component.onCompleted: login.begin()

    Rectangle { parent: page; z: -1; anchors.fill: parent; color: GuardStyle.paper }
    // A click outside a control drops the focus.
    MouseArea {
        parent: page.contentItem
        width: page.contentWidth
        height: page.contentHeight
        onClicked: page.dropFocus()
    }

    function dropFocus() { page.forceActiveFocus() }
    function submit() { if (page.login.submit()) page.dropFocus() }

    ColumnLayout {
        id: column
        x: 28 + Math.max(0, (page.width - 56 - width) / 2)
        y: 28
        width: Math.min(page.width - 56, 620 - 56)
        spacing: 26

        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 28
            MoxMark { size: 52 }
            Item { Layout.fillWidth: true }
            Text { text: "托维"; textFormat: Text.PlainText; font: GuardStyle.headline; color: GuardStyle.ink }
        }
        PageHeader {
            Layout.fillWidth: true
            eyebrow: "ALWAYS BY YOUR SIDE"
            title: "走得再远，\n安心相随。"
            subtitle: "登录已有账户，开启你的网络守护。"
        }
        OfflineGuardPanel {
            Layout.fillWidth: true
            screen: page.connection
            account: page.account
        }
        GuardCard {
            objectName: "login-card"
            Layout.fillWidth: true
            inset: 18
            spacing: 22

            Text {
                text: "欢迎回来"
                textFormat: Text.PlainText
                font.family: GuardStyle.title2.family
                font.pointSize: GuardStyle.title2.pointSize
                font.bold: true
                color: GuardStyle.ink
            }
            Column {
                objectName: "login-reset-block"
                visible: page.login.resetShown
                width: parent.width
                spacing: 12
                Text {
                    width: parent.width
                    text: "本机登录信息不可用，清除后可重新登录。"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: GuardStyle.subheadline
                    color: GuardStyle.secondary ?? GuardStyle.ink
                }
                // Bordered, unlike the window's plain default: a rounded bezel tinted with the ink, in the card's border line.
                Button {
                    objectName: "login-reset"
                    text: "清除本机登录信息"
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 5
                    bottomPadding: 5
                    onClicked: page.login.confirmingReset = true
                    background: Rectangle {
                        objectName: "login-reset-border"
                        radius: 6
                        color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.06)
                        border.width: 1
                        border.color: GuardStyle.cardBorder
                    }
                }
            }
            LoginField {
                width: parent.width
                caption: "邮箱"
                identifier: "login-email"
                prompt: "输入登录邮箱"
                value: page.login.email
                enabled: page.login.fieldsEnabled
                onEdited: (text) => page.login.email = text
                onSubmitted: page.submit()
            }
            LoginField {
                width: parent.width
                caption: "密码"
                identifier: "login-password"
                prompt: "输入账户密码"
                secure: true
                value: page.login.password
                enabled: page.login.fieldsEnabled
                onEdited: (text) => page.login.password = text
                onSubmitted: page.submit()
            }
            GuardAction {
                objectName: "login-submit"
                width: parent.width
                text: page.login.buttonLabel
                symbol: "arrow.right"
                enabled: page.login.canSubmit
                onClicked: page.submit()
            }
        }
        Row {
            spacing: 6
            Symbol { symbol: "lock.shield"; size: 12; color: GuardStyle.secondary ?? GuardStyle.ink }
            Text {
                text: "密码仅用于验证，不保存在设备中。"
                textFormat: Text.PlainText
                font: GuardStyle.footnote
                color: GuardStyle.secondary ?? GuardStyle.ink
            }
        }
    }

    Dialog {
        id: resetDialog
        objectName: "login-reset-dialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "清除本机登录信息？"
        focus: true
        visible: page.login.confirmingReset
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: page.login.confirmingReset = false
        Label {
            text: "需要重新登录，其他设置和用量记录会保留。"
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            Button {
                objectName: "login-reset-confirm"
                text: "清除并重新登录"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: page.login.confirmReset()
            }
        }
    }
}
