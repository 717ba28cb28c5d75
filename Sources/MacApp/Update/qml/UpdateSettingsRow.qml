// The "软件更新" row of the system settings card: the running version or the last status, and the manual check.
// `row` is the UpdateSettingsRowContent of the model through the store's Qt adapter.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: settingsRow
    required property var row      // title, button, buttonEnabled, footnote
    signal check()
    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        Label { text: settingsRow.row.title; textFormat: Text.PlainText; font.pixelSize: 17; font.weight: Font.DemiBold }
        Item { Layout.fillWidth: true }
        Button {
            text: settingsRow.row.button
            enabled: settingsRow.row.buttonEnabled
            onClicked: settingsRow.check()
        }
    }
    // The update model's status can carry a service's text: plain text, so no markup renders and no image is fetched.
    Label { objectName: "update-footnote"; text: settingsRow.row.footnote; textFormat: Text.PlainText
            font.pixelSize: 13; opacity: 0.6; wrapMode: Text.Wrap
            Layout.fillWidth: true }
}
