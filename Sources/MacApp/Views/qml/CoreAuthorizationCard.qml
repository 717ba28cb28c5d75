// The core authorisation card: how connections get their rights (the registered launch broker, or the
// administrator prompt each time) and the action that registers and approves the broker. Its model starts from
// the initial state each time the card comes into view.
import QtQuick
import QtQuick.Controls
import Tovek.Style

GuardCard {
    id: card
    property QtObject model: null
    property bool onShow: true
    objectName: "core-authorization"
    inset: 18
    spacing: 12
    // The visit this page's shown() began: a page destroyed after its successor came hides nothing.
    property int visit: 0
    onOnShowChanged: if (model) { if (onShow) visit = model.shown(); else model.hidden(visit) }
    Component.onCompleted: if (model && onShow) visit = model.shown()
    Component.onDestruction: if (model) model.hidden(visit)

    Text {
        text: "连接组件授权"
        textFormat: Text.PlainText
        font: GuardStyle.headline
        color: GuardStyle.ink
    }
    Text {
        objectName: "core-authorization-status"
        width: parent.width
        text: card.model ? card.model.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.footnote
        color: GuardStyle.secondary
    }
    Button {
        objectName: "core-authorization-action"
        visible: card.model && card.model.button !== ""
        enabled: card.model && card.model.buttonEnabled
        text: card.model ? card.model.button : ""
        onClicked: card.model.enable()
    }
    Text {
        objectName: "core-authorization-failure"
        visible: text !== ""
        width: parent.width
        text: card.model ? card.model.failure : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.footnote
        color: GuardStyle.secondary
    }
}
