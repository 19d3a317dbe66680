/*
 * Checks InterfaceLocale as a QML context property and every language's texts against the
 * installed fonts. The first test binds QML properties to the locale's texts, name and direction,
 * switches preferred locales, and expects every binding to update and changed to fire once for
 * each real switch. The second builds one string per language from all literal text parts, plural
 * forms, toolkit texts and formatted dates and numbers. It lays that string out on one wide line
 * and counts glyph index 0.
 */
#include "l10n/interface_locale.h"
#include "l10n/locale_formats.h"

#include <QFont>
#include <QGlyphRun>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTextLayout>
#include <gtest/gtest.h>

#include <memory>

using namespace zorim::app;

TEST(InterfaceLocale, ReplacingTheTextsEvaluatesEveryBindingAgain) {
    InterfaceLocale locale(QStringList{QStringLiteral("en-US")});
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &locale);
    QQmlComponent component(&engine);
    // The bindings cover plain property access, a text whose key is a JavaScript reserved word
    // through bracket syntax, a call with an argument, and the nested toolkit object.
    component.setData(R"(
        import QtQml
        QtObject {
            property string cancel: l10n.texts.cancel
            property string removed: l10n.texts["delete"]
            property string members: l10n.texts.groupMembersCount(3)
            property string ok: l10n.texts.toolkit.ok
            property string name: l10n.localeName
            property bool mirrored: l10n.rightToLeft
        })",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("cancel").toString(), "Cancel");
    EXPECT_EQ(object->property("removed").toString(), "Delete");
    EXPECT_EQ(object->property("members").toString(), "3 members");
    EXPECT_EQ(object->property("ok").toString(), "OK");
    EXPECT_EQ(object->property("name").toString(), "en");
    EXPECT_FALSE(object->property("mirrored").toBool());

    int changes = 0;
    QObject::connect(&locale, &InterfaceLocale::changed, [&] { ++changes; });
    // One switch emits changed once, though several properties change with it.
    locale.setPreferredLocales({QStringLiteral("ar-EG")});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(object->property("ok").toString(), QStringLiteral("حسنًا"));
    EXPECT_EQ(object->property("name").toString(), "ar");
    EXPECT_TRUE(object->property("mirrored").toBool());

    locale.setPreferredLocales({QStringLiteral("zh-Hant-TW")});
    EXPECT_EQ(object->property("ok").toString(), QStringLiteral("確定"));
    EXPECT_EQ(object->property("name").toString(), "zh_TW");
    EXPECT_FALSE(object->property("mirrored").toBool());

    // The same locale again changes nothing.
    locale.setPreferredLocales({QStringLiteral("zh-TW")});
    // zh-TW resolves to the zh_TW already active, so the count stays at the two earlier switches.
    EXPECT_EQ(changes, 2);
}

TEST(InterfaceLocale, EveryCharacterOfEveryLanguageHasAGlyph) {
    // Run after scripts/install-deps.sh: the Noto fonts cover every script of the 24 languages.
    LocaleFormatCache formats(QStringLiteral("UTC"));
    const qint64 time = 1'781'000'000'000; // June 2026
    for (std::string_view name : l10n::kLocaleNames) {
        const auto texts = l10n::createLocalizations(name);
        const auto &table = l10n::languageTable(name);
        // Every literal of the language, its toolkit texts and its formatted dates and numbers,
        // shaped as one paragraph per language to keep the check cheap.
        QString all;
        auto addForm = [&](const l10n::TextForm &form) {
            // Only parts with a negative argument index are literal text; placeholders are skipped
            // because their content arrives at run time.
            for (int i = 0; i < form.count; ++i)
                if (form.parts[i].argument < 0) all += QStringView(form.parts[i].text, form.parts[i].size);
            all += u'\n';
        };
        for (int key = 0; key < l10n::kKeyCount; ++key)
            addForm(table.texts[key]);
        for (int row = 0; row < 2; ++row)
            for (int form = 0; form < l10n::kPluralFormCount; ++form)
                addForm(table.plurals[row][form]);
        for (int key = 0; key < l10n::kToolkitKeyCount; ++key)
            addForm(table.toolkit[key]);
        const LocaleFormats &local = formats.formats(texts->localeName());
        all += local.fullDate(time) + u' ' + local.time(time) + u' ' + local.decimal(12345.678) + u' ' +
               local.percent(0.5);
        // Newlines become spaces so that the whole string forms one paragraph for the layout.
        all.replace(u'\n', u' ');

        QTextLayout layout(all, QFont());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        // A width of 1e7 keeps the whole string on this single line.
        line.setLineWidth(1e7);
        layout.endLayout();
        int missing = 0;
        // Glyph index 0 is what the layout gives a character that no installed font covers.
        for (const QGlyphRun &run : layout.glyphRuns())
            for (quint32 glyph : run.glyphIndexes())
                missing += glyph == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0) << name << ": glyphs missing; install fonts-noto-core and fonts-noto-cjk";
    }
}
