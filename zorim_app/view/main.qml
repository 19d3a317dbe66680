import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 420
    height: 760
    visible: true
    title: "ZorimTalk"

    // Qt does not mirror a right-to-left window by itself.
    LayoutMirroring.enabled: l10n.rightToLeft
    LayoutMirroring.childrenInherit: true

    // One placeholder per root state until the screens exist; each names its state.
    Loader {
        objectName: "rootPage"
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
            Label { text: l10n.texts.birthDateTitle; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            TextField {
                id: birthDate
                objectName: "birthDate"
                placeholderText: l10n.texts.birthDateLabel
                Layout.alignment: Qt.AlignHCenter
            }
            Button {
                text: l10n.texts.continueAction
                Layout.alignment: Qt.AlignHCenter
                onClicked: rootState.submitBirthDate(birthDate.text)
            }
        }
    }

    Component {
        id: communityPage
        ColumnLayout {
            Label { text: rootState.root; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            Label { text: l10n.texts.communityTitle; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            Button {
                text: l10n.texts.communityAgree
                Layout.alignment: Qt.AlignHCenter
                onClicked: rootState.agreeToTerms()
            }
        }
    }

    Component {
        id: welcomePage
        ColumnLayout {
            Label { text: rootState.root; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            Label { text: l10n.texts.welcome_title; textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter }
            TextField {
                id: nickname
                placeholderText: l10n.texts.nickname_prompt
                maximumLength: 40
                Layout.alignment: Qt.AlignHCenter
            }
            Button {
                text: l10n.texts.continueAction
                Layout.alignment: Qt.AlignHCenter
                onClicked: rootState.saveUsername(nickname.text)
            }
        }
    }

    Component {
        id: startupErrorPage
        ColumnLayout {
            Label { text: "\u26A0"; textFormat: Text.PlainText; font.pixelSize: 48; Layout.alignment: Qt.AlignHCenter }
            Label {
                text: l10n.texts.startupErrorTitle
                textFormat: Text.PlainText
                font.bold: true
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                text: l10n.texts.startupErrorBody
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                text: l10n.texts.error + ": " + rootState.error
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
