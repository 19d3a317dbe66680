import QtQuick
import QtQuick.Controls

ApplicationWindow {
    width: 420
    height: 760
    visible: true
    title: "ZorimTalk"
}
