// The shared look of the security flows' text and password fields: padded 16 on `paper` in a 14-point rounded
// rectangle. A password field hides its input and is marked sensitive to the input method.
import QtQuick
import QtQuick.Controls
import Tovek.Style

TextField {
    id: field
    property bool secure: false
    echoMode: secure ? TextInput.Password : TextInput.Normal
    inputMethodHints: secure ? (Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText)
                             : (Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase)
    padding: 16
    color: GuardStyle.ink
    font: GuardStyle.body
    background: Rectangle { radius: 14; color: GuardStyle.paper }
}
