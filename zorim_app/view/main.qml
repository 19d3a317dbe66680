import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 420
    height: 760
    visible: true
    title: "ZorimTalk"

    // One placeholder per root state until the screens exist; each names its state.
    Loader {
        anchors.fill: parent
        sourceComponent: {
            switch (rootState.root) {
            case "ageGate": return ageGatePage
            case "communityTerms": return communityPage
            case "welcome": return welcomePage
            case "startupError": return startupErrorPage
            case "loading": return loadingPage
            default: return namedPage
            }
        }
    }

    Component {
        id: loadingPage
        Item {
            BusyIndicator { anchors.centerIn: parent; running: true }
        }
    }

    Component {
        id: namedPage
        Label {
            text: rootState.root
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    Component {
        id: ageGatePage
        ColumnLayout {
            Label { text: rootState.root; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            TextField { id: birthDate; placeholderText: "YYYY-MM-DD"; Layout.alignment: Qt.AlignHCenter }
            Button {
                text: "OK"
                Layout.alignment: Qt.AlignHCenter
                onClicked: rootState.submitBirthDate(birthDate.text)
            }
        }
    }

    Component {
        id: communityPage
        ColumnLayout {
            Label { text: rootState.root; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            Button { text: "OK"; Layout.alignment: Qt.AlignHCenter; onClicked: rootState.agreeToTerms() }
        }
    }

    Component {
        id: welcomePage
        ColumnLayout {
            Label { text: rootState.root; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            TextField { id: nickname; maximumLength: 40; Layout.alignment: Qt.AlignHCenter }
            Button { text: "OK"; Layout.alignment: Qt.AlignHCenter; onClicked: rootState.saveUsername(nickname.text) }
        }
    }

    Component {
        id: startupErrorPage
        ColumnLayout {
            Label { text: "\u26A0"; font.pixelSize: 48; Layout.alignment: Qt.AlignHCenter }
            Label { text: startupErrorTitle; textFormat: Text.PlainText; font.bold: true; Layout.alignment: Qt.AlignHCenter }
            Label { text: startupErrorBody; textFormat: Text.PlainText; wrapMode: Text.Wrap; Layout.fillWidth: true }
            Label {
                text: errorLabel + ": " + rootState.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    Popup {
        id: snackBar
        property alias title: snackTitle.text
        property alias body: snackBody.text
        x: 16
        y: window.height - height - 16
        width: window.width - 32
        closePolicy: Popup.NoAutoClose
        Column {
            Label { id: snackTitle; font.bold: true; textFormat: Text.PlainText }
            Label { id: snackBody; textFormat: Text.PlainText; wrapMode: Text.Wrap }
        }
        Timer { id: snackTimer; interval: 5000; onTriggered: snackBar.close() }
    }

    Connections {
        target: appUi
        function onMessageRequested(title, text, backgroundColor, textColor) {
            snackBar.title = title
            snackBar.body = text
            snackBar.open()
            snackTimer.restart()
        }
    }
}
