// What a row pushes while the page it names is not part of this build: its title and a line saying so.
import QtQuick
import Tovek.Style

SecurityPage {
    id: pending
    objectName: "pending-page"
    PageHeader { width: parent.width; eyebrow: "COMING SOON"; title: pending.title; subtitle: "此页面尚未接入。" }
}
