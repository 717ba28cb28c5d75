// "隐私与安全": what the service and this application do with account data, DNS queries, rule data and credentials.
import QtQuick

InfoPage {
    required property QtObject about
    objectName: "privacy-page"
    content: about.privacy
}
