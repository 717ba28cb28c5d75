// The "国内分流规则" page: whether a complete local rule bundle is ready, its receipt, and the download that the
// store runs only while the guard is stopped. Each visit starts in the checking state: the model checks the stored
// bundle on a worker when the page comes into view and drops the result when it goes out of view first.
import QtQuick
import QtQuick.Controls
import Tovek.Style

SettingsPageFrame {
    id: page
    property QtObject settings: null
    property QtObject store: null
    readonly property QtObject rules: settings ? settings.chinaRules : null
    objectName: "china-rules-page"
    title: "国内分流规则"
    // The visit this page's shown() began: a page destroyed after its successor came hides nothing.
    property int visit: 0
    onOnShowChanged: if (rules) { if (onShow) visit = rules.shown(); else rules.hidden(visit) }
    Component.onCompleted: if (rules && onShow) visit = rules.shown()
    Component.onDestruction: if (rules) rules.hidden(visit)

    component ReceiptRow: Item {
        property string label
        property string value
        width: parent.width
        implicitHeight: valueText.implicitHeight
        Text {
            text: parent.label
            textFormat: Text.PlainText
            font: GuardStyle.subheadline
            color: GuardStyle.secondary
        }
        Text {
            id: valueText
            objectName: "receipt-" + parent.label
            anchors.right: parent.right
            text: parent.value
            textFormat: Text.PlainText
            font: GuardStyle.subheadline
            color: GuardStyle.ink
        }
    }

    PageHeader { width: parent.width; eyebrow: "SMART ROUTING"; title: "让分流更从容。"; subtitle: "" }
    GuardCard {
        width: parent.width
        spacing: 20
        Row {
            spacing: 8
            Symbol { symbol: page.rules ? page.rules.symbol : ""; color: GuardStyle.ink; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "china-rules-status"
                text: page.rules ? page.rules.status : ""
                textFormat: Text.PlainText
                font: GuardStyle.headline
                color: GuardStyle.ink
            }
        }
        BusyIndicator {
            objectName: "china-rules-progress"
            visible: page.rules && page.rules.progressShown
            running: visible
        }
        Column {
            objectName: "china-rules-receipt"
            width: parent.width
            spacing: 10
            visible: page.rules && page.rules.receiptShown
            Divider { width: parent.width }
            ReceiptRow { label: "域名"; value: page.rules ? page.rules.domains : "" }
            ReceiptRow { label: "IP 网段"; value: page.rules ? page.rules.prefixes : "" }
            ReceiptRow { label: "更新时间"; value: page.rules ? page.rules.preparedAt : "" }
        }
        Text {
            width: parent.width
            text: "智能分流启动时自动检查：优先使用完整本地规则；首次启动可使用随包规则，无需先下载。"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: GuardStyle.subheadline
            color: GuardStyle.secondary
        }
    }
    GuardAction {
        objectName: "china-rules-download"
        width: parent.width
        bodyColor: GuardStyle.actionInk
        symbol: "arrow.down.circle"
        text: page.rules ? page.rules.button : ""
        enabled: page.rules && page.rules.buttonEnabled
        onClicked: page.rules.download()
    }
    Text {
        objectName: "china-rules-note"
        visible: page.rules && page.rules.noteShown
        width: parent.width
        text: "请先停止守护，再更新本地规则。"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.footnote
        color: GuardStyle.secondary
    }
}
