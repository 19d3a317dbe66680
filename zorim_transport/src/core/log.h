#pragma once

#include <QLoggingCategory>

// Every logging category of the transport library, declared in one place.
Q_DECLARE_LOGGING_CATEGORY(lcZorim)
Q_DECLARE_LOGGING_CATEGORY(lcCodec)
Q_DECLARE_LOGGING_CATEGORY(lcSession)
Q_DECLARE_LOGGING_CATEGORY(lcLan)
Q_DECLARE_LOGGING_CATEGORY(lcMesh)
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)
Q_DECLARE_LOGGING_CATEGORY(lcGroups)
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
Q_DECLARE_LOGGING_CATEGORY(lcApp)
