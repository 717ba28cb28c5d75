// The latency-probe family as the line list binds it: a line measured from QML shows "测速中…", then its
// round trip.
import QtQuick
import QtTest

Item {
    id: root
    width: 480
    height: 320

    Text { id: latency; textFormat: Text.PlainText; text: rig.store.probes.texts["hk-1"] ?? "" }

    TestCase {
        name: "ProbesAdapter"
        when: windowShown

        function test_aMeasuredLineShowsItsProgressThenItsRoundTrip() {
            rig.publishEndpoints(["hk-1", "jp-1"])
            compare(latency.text, "未测速")
            rig.store.probes.measure("hk-1")
            tryCompare(latency, "text", "测速中…")
            tryVerify(() => rig.probePaths() === 1)
            verify(rig.answerProbePath())
            tryVerify(() => rig.measurements() === 1)
            verify(rig.answerMeasurement(41.6))
            tryCompare(latency, "text", "42 ms")
            grabImage(root).save(rig.artifact("adapter-probes.png"))
        }
    }
}
