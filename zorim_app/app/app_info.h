#pragma once

#include <QString>

namespace zorim::app {

/// The product name as windows and the LAN advertisement show it.
QString applicationName();

} // namespace zorim::app
