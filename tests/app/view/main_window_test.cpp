/*
 * Loads the program's main QML window with the context objects it gets at start, then inspects the
 * live item tree. One test switches the preferred locale and checks layout mirroring and
 * translated label texts. The other walks the root states and checks that each label renders plain
 * text. SetUp requires exactly one root window containing an item named rootPage, whose item
 * property is the page shown.
 */
#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <memory>
#include <set>

#include "app/startup/qml_app_ui.h"
#include "app/startup/root.h"
#include "l10n/interface_locale.h"

namespace zorim::app {
namespace {

/// The window of the program with the context it gets at start: the root state, the interface
/// handle and the interface locale.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.rootContext()->setContextProperty(QStringLiteral("rootState"), &root);
        engine.rootContext()->setContextProperty(QStringLiteral("appUi"), &ui);
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), locale.get());
        engine.load(QUrl::fromLocalFile(QStringLiteral(ZORIM_MAIN_QML)));
        ASSERT_EQ(engine.rootObjects().size(), 1);
        window = qobject_cast<QQuickWindow *>(engine.rootObjects().front());
        ASSERT_NE(window, nullptr);
        page = window->findChild<QQuickItem *>(QStringLiteral("rootPage"));
        ASSERT_NE(page, nullptr);
    }

    /// Whether `item` is laid out mirrored; the attached property of an item that sets none reads
    /// what it inherits.
    static bool mirrored(QQuickItem *item) {
        QQmlExpression expression(qmlContext(item), item, QStringLiteral("LayoutMirroring.enabled"));
        return expression.evaluate().toBool();
    }

    /// Every item in the window, the loaded page's included.
    std::vector<QQuickItem *> items() const {
        // Depth-first walk from the content item. The seen set keeps an item reached twice from
        // being listed twice.
        std::set<QQuickItem *> seen;
        std::vector<QQuickItem *> out;
        std::vector<QQuickItem *> todo{window->contentItem()};
        while (!todo.empty()) {
            QQuickItem *item = todo.back();
            todo.pop_back();
            if (!seen.insert(item).second) continue;
            out.push_back(item);
            for (QQuickItem *child : item->childItems())
                todo.push_back(child);
        }
        return out;
    }

    QString labelText(const QString &text) const {
        for (QQuickItem *item : items())
            if (item->inherits("QQuickLabel") && item->property("text").toString() == text) return text;
        // A missing label returns a description instead of the text, so a failing EXPECT_EQ prints
        // what was looked for.
        return QStringLiteral("(no label shows \"%1\")").arg(text);
    }

    // locale is declared before ui, which is built from it. engine comes after root and ui, so it
    // is destroyed before them.
    std::shared_ptr<InterfaceLocale> locale = std::make_shared<InterfaceLocale>(QStringList{QStringLiteral("en-US")});
    RootState root;
    QmlAppUi ui{locale};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    QQuickItem *page = nullptr;
};

TEST_F(MainWindowTest, MirroringAndTextsFollowTheInterfaceLocale) {
    root.showStartupError(QStringLiteral("database is locked"));
    // The page's item property holds the page now loaded, here the startup error page.
    QQuickItem *shown = page->property("item").value<QQuickItem *>();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(mirrored(shown));
    EXPECT_EQ(labelText(QStringLiteral("Unable to start")), "Unable to start");
    EXPECT_EQ(labelText(QStringLiteral("Error: database is locked")), "Error: database is locked");

    EXPECT_EQ(ui.locale(), std::nullopt); // services see no locale before the window is mounted
    // Once mounted, ui reports the language part of the chosen locale: ar-EG gives ar.
    ui.setMounted(true);
    locale->setPreferredLocales({QStringLiteral("ar-EG")});
    EXPECT_EQ(ui.locale(), QStringLiteral("ar"));
    // Arabic mirrors both the shown page and the root page. Switching to German below turns
    // mirroring off again.
    EXPECT_TRUE(mirrored(shown));
    EXPECT_TRUE(mirrored(page));
    const AppLocalizations &arabic = locale->localizations();
    // Expected texts come from the Arabic localizations, so the check does not depend on their
    // wording.
    EXPECT_EQ(labelText(arabic.startupErrorTitle()), arabic.startupErrorTitle());
    EXPECT_EQ(labelText(arabic.error() + QStringLiteral(": database is locked")),
              arabic.error() + QStringLiteral(": database is locked"));

    locale->setPreferredLocales({QStringLiteral("de-DE")});
    EXPECT_FALSE(mirrored(shown));
}

TEST_F(MainWindowTest, EveryLabelOfEveryRootShowsPlainText) {
    // Qt's default (AutoText) would render markup in a peer's nickname.
    auto notPlain = [this]() {
        QStringList out;
        for (QQuickItem *item : items()) {
            // Any label whose textFormat is not PlainText is collected with its text, so a failure
            // names the offending labels.
            if (item->inherits("QQuickLabel") && item->property("textFormat").toInt() != Qt::PlainText)
                out << item->property("text").toString();
        }
        return out;
    };
    for (Root state : {Root::loading, Root::ageGate, Root::communityTerms, Root::welcome, Root::devices}) {
        // Assigning the root state swaps the loaded page. The assertion makes sure a page exists
        // before its labels are checked.
        root.root = state;
        ASSERT_NE(page->property("item").value<QQuickItem *>(), nullptr) << rootName(state).toStdString();
        EXPECT_EQ(notPlain(), QStringList()) << rootName(state).toStdString();
    }
    // Markup in an error message must still end up in a plain-text label.
    root.showStartupError(QStringLiteral("<b>bold</b>"));
    EXPECT_EQ(notPlain(), QStringList());
}

} // namespace
} // namespace zorim::app
