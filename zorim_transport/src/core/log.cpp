/*
 * Defines each category declared in log.h under a name beginning "zorim", so Qt logging rules can
 * filter one area, such as "zorim.lan", by that name.
 */
#include "core/log.h"

Q_LOGGING_CATEGORY(lcZorim, "zorim")
Q_LOGGING_CATEGORY(lcCodec, "zorim.codec")
Q_LOGGING_CATEGORY(lcSession, "zorim.session")
Q_LOGGING_CATEGORY(lcLan, "zorim.lan")
Q_LOGGING_CATEGORY(lcMesh, "zorim.mesh")
Q_LOGGING_CATEGORY(lcDiscovery, "zorim.discovery")
Q_LOGGING_CATEGORY(lcGroups, "zorim.groups")
Q_LOGGING_CATEGORY(lcStorage, "zorim.storage")
Q_LOGGING_CATEGORY(lcApp, "zorim.app")
