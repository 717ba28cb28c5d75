// The notice overlay over a window's content: a notice fades in and out, the same text twice is two notices (the
// bubble is replaced), a long text wraps within the width less 24 on each side, and with no notice nothing shows.
import QtQuick
import QtTest
import "qrc:/tovek/shell"

Rectangle {
    id: root
    width: 420
    height: 300
    color: "#F7F5EB"

    NoticeOverlay { id: overlay; notice: rig.store.notice }

    TestCase {
        name: "NoticeOverlay"
        when: windowShown

        function cleanup() {
            rig.advance(130000)
            tryCompare(overlay, "bubble", null)
            wait(300)  // the last bubble's fade
        }

        function test_aNoticeFadesInAndOut() {
            compare(overlay.bubble, null, "nothing without a notice")
            rig.store.showNotice("已保存", 5)
            const bubble = overlay.bubble
            verify(bubble !== null)
            verify(bubble.opacity < 1, "it fades in")
            tryCompare(bubble, "opacity", 1)
            grabImage(root).save(rig.artifact("notice-shown.png"))
            rig.advance(4900)
            wait(50)
            verify(overlay.bubble === bubble, "still there before its 5 s")
            rig.advance(100)
            tryCompare(overlay, "bubble", null)
            verify(bubble.leaving)
            tryCompare(bubble, "opacity", 0, 1000, "it fades out")
        }

        function test_theSameTextTwiceIsTwoNotices() {
            rig.store.showNotice("同一条通知", 5)
            const first = overlay.bubble
            tryCompare(first, "opacity", 1)
            rig.store.showNotice("同一条通知", 5)
            const second = overlay.bubble
            verify(second !== first, "a new bubble for the new notice")
            compare(second.text, "同一条通知")
            verify(first.leaving, "the old bubble fades out")
            tryCompare(second, "opacity", 1)
            compare(first.opacity, 0)
            grabImage(root).save(rig.artifact("notice-same-text-twice.png"))
        }

        function test_aLongTextWrapsWithinTheWindow() {
            const text = "规则文件正在下载，请保持网络连接。下载完成后会自动校验并应用新的分流规则，期间当前连接不受影响。"
            rig.store.showNotice(text, 5)
            const bubble = overlay.bubble
            tryCompare(bubble, "opacity", 1)
            verify(bubble.lineCount > 1, "wrapped onto several lines")
            verify(bubble.width <= root.width - 48, "within 24 on each side")
            verify(bubble.x >= 24)
            compare(bubble.y, 8)
            grabImage(root).save(rig.artifact("notice-long-text.png"))
        }
    }
}
