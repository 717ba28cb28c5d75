// The account tab's card: "当前账户" over the signed-in address (26 points, semibold, selectable: a read-only plain
// TextEdit, so a service's markup never renders and nothing it names is fetched), the woodcut at the trailing edge.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

GuardCard {
    id: card
    property string email
    inset: 18
    RowLayout {
        width: parent.width
        spacing: 8
        Column {
            Layout.fillWidth: true
            spacing: 8
            Text {
                text: "当前账户"
                textFormat: Text.PlainText
                font: GuardStyle.subheadline
                color: GuardStyle.secondary ?? GuardStyle.ink
            }
            TextEdit {
                objectName: "account-email"
                width: parent.width
                text: card.email
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.family: GuardStyle.headline.family
                font.pointSize: 26
                font.weight: Font.DemiBold
                color: GuardStyle.ink
            }
        }
        WoodcutPlace { markHeight: 60 }
    }
}
