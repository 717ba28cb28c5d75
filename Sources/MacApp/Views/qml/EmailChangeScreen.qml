// "更换登录邮箱": verify the current address, then bind a new one inside the service's confirmation window. The
// model (EmailChangeModel) holds the steps, the window and its watch; the page tells it when it is shown and when
// its tab is hidden. Addresses are drawn as plain text.
import QtQuick
import QtQuick.Controls
import Tovek.Style

SecurityPage {
    id: page
    required property QtObject model
    objectName: "email-change-page"
    title: "更换登录邮箱"
    onTabVisibleChanged: model.setTabVisible(tabVisible)
    Component.onCompleted: { model.setTabVisible(tabVisible); model.shown() }
    Component.onDestruction: model.hidden()

    SecuritySuccess {
        visible: page.model.complete
        width: parent.width
        title: "登录邮箱已更换"
        detail: page.model.sentEmail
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
        Row {
            visible: page.model.checking
            spacing: 10
            BusyIndicator { running: parent.visible; implicitWidth: 22; implicitHeight: 22 }
            Text { text: "正在读取验证状态…"; textFormat: Text.PlainText; font: GuardStyle.subheadline; color: GuardStyle.secondary }
        }
        // Step 1
        SecurityCaption { visible: !page.model.checking && page.model.step === 1; text: "当前邮箱验证码" }
        // Step 2
        SecurityCaption { visible: !page.model.checking && page.model.step === 2; text: "新登录邮箱" }
        SecurityField {
            objectName: "new-email"
            visible: !page.model.checking && page.model.step === 2
            width: parent.width
            placeholderText: "输入新邮箱地址"
            text: page.model.email
            onTextEdited: page.model.email = text
        }
        SecurityCodeInput { visible: !page.model.checking; width: parent.width; model: page.model.codeRow }
        Text {
            objectName: "email-sent-notice"
            visible: !page.model.checking && page.model.step === 2 && page.model.sentEmail !== ""
            width: parent.width
            text: "验证码已发送至 " + page.model.sentEmail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: GuardStyle.footnote
            color: GuardStyle.secondary
        }
        GuardAction {
            objectName: "email-confirm"
            visible: !page.model.checking && page.model.step === 1
            width: parent.width
            text: page.model.confirmLabel
            enabled: page.model.confirmEnabled
            onClicked: page.model.confirmCurrent()
        }
        GuardAction {
            objectName: "email-change"
            visible: !page.model.checking && page.model.step === 2
            width: parent.width
            text: page.model.changeLabel
            enabled: page.model.changeEnabled
            onClicked: page.model.change()
        }
        Button {
            objectName: "email-reverify"
            visible: !page.model.checking && page.model.step === 2
            width: parent.width
            implicitHeight: 44
            text: "重新验证原邮箱"
            font: GuardStyle.subheadline
            onClicked: page.model.reverify()
        }
    }
}
