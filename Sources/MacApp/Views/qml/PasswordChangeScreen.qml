// "修改密码": a code by e-mail, then the new password twice, sent with the code. Everything it shows and every
// rule comes from PasswordChangeModel; the page tells it when it is shown and when its tab is hidden.
import QtQuick
import QtQuick.Controls
import Tovek.Style

SecurityPage {
    id: page
    required property QtObject model
    objectName: "password-change-page"
    title: "修改密码"
    onTabVisibleChanged: model.setTabVisible(tabVisible)
    Component.onCompleted: model.shown()
    Component.onDestruction: model.hidden()

    SecuritySuccess {
        visible: page.model.complete
        width: parent.width
        title: "密码已更新"
        detail: "下次登录请使用新密码。"
        onDone: page.closed()
    }
    SecurityStepHeader {
        visible: !page.model.complete
        width: parent.width
        step: page.model.step
        title: page.model.headerTitle
        detail: page.model.headerDetail
    }
    GuardCard {
        visible: !page.model.complete
        width: parent.width
        enabled: page.model.cardEnabled
        spacing: 20
        // Step 1
        SecurityCaption { visible: page.model.step === 1; text: "邮箱验证码" }
        SecurityCodeInput { visible: page.model.step === 1; width: parent.width; model: page.model.codeRow }
        Text {
            visible: page.model.step === 1
            text: "收到邮件后填写 6 位数字验证码。"
            textFormat: Text.PlainText
            font: GuardStyle.footnote
            color: GuardStyle.secondary
        }
        GuardAction {
            objectName: "password-next"
            visible: page.model.step === 1
            width: parent.width
            text: "下一步"
            enabled: page.model.nextEnabled
            onClicked: page.model.next()
        }
        // Step 2
        Column {
            visible: page.model.step === 2
            width: parent.width
            spacing: 8
            SecurityCaption { text: "新密码" }
            SecurityField {
                objectName: "new-password"
                width: parent.width
                secure: true
                placeholderText: "输入新密码"
                text: page.model.password
                onTextEdited: page.model.password = text
            }
            Text { text: "8–128 位，至少包含一个字母和一个数字。"; textFormat: Text.PlainText; font: GuardStyle.caption; color: GuardStyle.secondary }
        }
        Column {
            visible: page.model.step === 2
            width: parent.width
            spacing: 8
            SecurityCaption { text: "确认新密码" }
            SecurityField {
                objectName: "confirm-password"
                width: parent.width
                secure: true
                placeholderText: "再次输入新密码"
                text: page.model.again
                onTextEdited: page.model.again = text
            }
            Text {
                visible: page.model.mismatchShown
                text: "两次输入的密码不一致"
                textFormat: Text.PlainText
                font: GuardStyle.caption
                color: "#D0312D"
            }
        }
        GuardAction {
            objectName: "password-submit"
            visible: page.model.step === 2
            width: parent.width
            text: page.model.submitLabel
            enabled: page.model.submitEnabled
            onClicked: page.model.submit()
        }
        Button {
            objectName: "password-back"
            visible: page.model.step === 2
            width: parent.width
            implicitHeight: 44
            text: "返回填写验证码"
            font: GuardStyle.subheadline
            onClicked: page.model.back()
        }
    }
}
