#pragma once

#include <QString>
#include <vector>

#include "model/device.h"

namespace zorim::app {

/// Turns a device id and a gender into the picture that stands for the device in lists and chats: an
/// identicon restricted to one hue chosen by the gender. Stateless; the avatar makes one per drawing.
class IdenticonService {
public:
    static constexpr int kMaleHue = 210;
    static constexpr int kFemaleHue = 340;
    static constexpr int kOtherHue = 120;

    /// The SVG text for `value` in the gender's hue; the same text for the same value and gender.
    QString generate(const QString &value, Gender gender) const;

    static int hueFor(Gender gender);

    /// The identicon generator: a symmetric 5 x 5 pattern derived from the SHA-256 of `value`, drawn in
    /// one of `hues` (degrees) on a light background of the same hue. Deterministic.
    static QString identiconSvg(const QString &value, const std::vector<int> &hues);
};

} // namespace zorim::app
