// The frame of the privacy and about pages: a header and a column of headings and paragraphs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style
import "TabColors.js" as Colors

Rectangle {
    id: page
    // {eyebrow, title, subtitle, blocks: [{heading, text}]}
    required property var content
    default property alias extra: trailer.data
    property alias header: leading.data
    color: GuardStyle.paper

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        contentWidth: availableWidth
        ColumnLayout {
            x: 24; y: 24
            width: scroll.availableWidth - 48
            spacing: 24
            ColumnLayout { id: leading; Layout.fillWidth: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text { text: page.content.eyebrow; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                Text { text: page.content.title; color: GuardStyle.ink; font: GuardStyle.title2 }
                Text { objectName: "page-subtitle"; text: page.content.subtitle; color: Colors.secondary(GuardStyle); font: GuardStyle.subheadline }
            }
            Repeater {
                model: page.content.blocks
                Text {
                    required property var modelData
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: modelData.text
                    color: GuardStyle.ink
                    font.family: GuardStyle.title2.family
                    font.pointSize: modelData.heading ? GuardStyle.title2.pointSize : 12
                    font.bold: modelData.heading
                }
            }
            ColumnLayout { id: trailer; Layout.fillWidth: true }
            Item { implicitHeight: 24 }
        }
    }
}
