/*
 * Supplies the fixed product name string.
 */
#include "app/app_info.h"

namespace zorim::app {

QString applicationName() { return QStringLiteral("ZorimTalk"); }

} // namespace zorim::app
