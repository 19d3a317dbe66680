#include "service/media/identicon_service.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <set>

using namespace zorim::app;

namespace {

/// Draws the SVG offscreen and answers the hues (degrees) of its opaque, coloured pixels.
std::set<int> renderedHues(const QString &svg, int *opaquePixels) {
    QSvgRenderer renderer(svg.toUtf8());
    EXPECT_TRUE(renderer.isValid());
    QImage image(100, 100, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    std::set<int> hues;
    *opaquePixels = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = QColor::fromRgba(image.pixel(x, y));
            if (colour.alpha() != 255) continue;
            ++*opaquePixels;
            hues.insert(colour.hslHue()); // -1 for a grey
        }
    }
    return hues;
}

TEST(IdenticonServiceTest, HuesByGenderReadBackFromARender) {
    struct Case {
        Gender gender;
        int hue;
    };
    const IdenticonService service;
    for (const Case &c : std::vector<Case>{
             {Gender::male, 210}, {Gender::female, 340}, {Gender::other, 120}, {Gender::unspecified, 120}}) {
        for (const char *id : {"device-1", "9f86d081884c7d65", "", "Zoë"}) {
            SCOPED_TRACE(std::string(id) + " / hue " + std::to_string(c.hue));
            int opaque = 0;
            const std::set<int> hues = renderedHues(service.generate(QString::fromUtf8(id), c.gender), &opaque);
            EXPECT_EQ(opaque, 100 * 100); // the whole square is drawn
            ASSERT_FALSE(hues.empty());
            // 8-bit colour channels move a hue by a degree or two, never more.
            EXPECT_GE(*hues.begin(), c.hue - 3);
            EXPECT_LE(*hues.rbegin(), c.hue + 3);
        }
    }
}

TEST(IdenticonServiceTest, SamePictureForSameIdAndDifferentForOthers) {
    const IdenticonService service;
    const QString a = service.generate("device-a", Gender::female);
    EXPECT_EQ(a, service.generate("device-a", Gender::female));
    EXPECT_EQ(a, IdenticonService().generate("device-a", Gender::female));
    EXPECT_NE(a, service.generate("device-b", Gender::female));
    EXPECT_NE(a, service.generate("device-a", Gender::male));
    std::set<QString> pictures;
    for (int i = 0; i < 50; ++i)
        pictures.insert(service.generate(QString("peer-%1").arg(i), Gender::male));
    EXPECT_GE(pictures.size(), 49u);
    // The pattern is mirrored, so it never shows as a bare background.
    EXPECT_TRUE(a.contains("<path fill="));
}

} // namespace
