// "关于": the version, who built the software and where its parts come from, with the licence page's link.
import QtQuick
import QtQuick.Controls
import Tovek.Style

InfoPage {
    id: page
    required property QtObject about
    signal openLicence()
    objectName: "about-page"
    content: about.about
    header: Text { text: "托维"; color: GuardStyle.ink; font.pointSize: 40; font.bold: true }
    Button { objectName: "about-licence-link"; text: page.content.licenceLink; onClicked: page.openLicence() }
}
