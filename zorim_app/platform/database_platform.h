#pragma once

#include <string>

#include <qcoro/qcorotask.h>

namespace zorim::app {

/// Checks that SQLite works here (an in-memory database opened and closed); its failure ends
/// start-up. Awaited before any database is opened.
QCoro::Task<> initializeDatabasePlatform();

/// The application-support folder (created when missing), where "zorimtalk.db" lives.
QCoro::Task<std::string> databaseDirectory();

} // namespace zorim::app
