/*
 * Draws an identicon as SVG text from the SHA-256 of the UTF-8 value, which supplies the pattern
 * bits, the hue pick and the foreground lightness, so equal inputs give equal text. `generate`
 * maps a gender to one hue and hands a one-element list to `identiconSvg`.
 */
#include "service/media/identicon_service.h"

#include <QColor>
#include <QStringList>

#include "core/crypto.h"

namespace zorim::app {

namespace {

constexpr int kGrid = 5;
constexpr int kHalf = (kGrid + 1) / 2; // the columns that are drawn; the rest mirror them

QString hslName(int hue, double saturation, double lightness) {
    return QColor::fromHslF(static_cast<float>(hue % 360) / 360.0f, static_cast<float>(saturation),
                            static_cast<float>(lightness))
        .name(QColor::HexRgb);
}

} // namespace

int IdenticonService::hueFor(Gender gender) {
    switch (gender) {
    case Gender::male:
        return kMaleHue;
    case Gender::female:
        return kFemaleHue;
    default:
        return kOtherHue;
    }
}

QString IdenticonService::generate(const QString &value, Gender gender) const {
    return identiconSvg(value, {hueFor(gender)});
}

QString IdenticonService::identiconSvg(const QString &value, const std::vector<int> &hues) {
    const QByteArray utf8 = value.toUtf8();
    const Sha256Digest hash =
        crypto::sha256(asBytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    const std::uint8_t *digest = hash.data();
    // Byte 16 picks the hue and byte 17 the foreground lightness, 0.40 to 0.60 in steps of 0.01,
    // while bytes 0 and 1 feed the pattern, so the three never share bits. An empty list falls
    // back to hue 0.
    const int hue = hues.empty() ? 0 : hues[digest[16] % hues.size()];
    // Saturated enough on both colours that the hue survives 8-bit rounding.
    const QString foreground = hslName(hue, 0.65, 0.40 + (digest[17] % 21) / 100.0);
    const QString background = hslName(hue, 0.70, 0.88);

    QStringList cells;
    for (int row = 0; row < kGrid; ++row) {
        for (int column = 0; column < kHalf; ++column) {
            // Fifteen bits, row by row over the three drawn columns: row 4, column 2 is bit 14,
            // the seventh lowest bit of byte 1.
            const int bit = row * kHalf + column;
            if ((digest[bit / 8] >> (bit % 8) & 1) == 0) continue;
            cells << QStringLiteral("M%1 %2h1v1h-1z").arg(column).arg(row);
            // Column 0 copies to 4 and 1 to 3; the centre column 2 is its own mirror and is drawn
            // once.
            const int mirrored = kGrid - 1 - column;
            if (mirrored != column) cells << QStringLiteral("M%1 %2h1v1h-1z").arg(mirrored).arg(row);
        }
    }
    // An empty pattern would show only the background: the centre is always drawn.
    if (cells.isEmpty()) cells << QStringLiteral("M2 2h1v1h-1z");

    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" viewBox=\"0 0 5 5\" "
                          "shape-rendering=\"crispEdges\"><rect width=\"5\" height=\"5\" fill=\"%1\"/>"
                          "<path fill=\"%2\" d=\"%3\"/></svg>")
        .arg(background, foreground, cells.join(QLatin1Char(' ')));
}

} // namespace zorim::app
