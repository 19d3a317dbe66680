#pragma once

#include <exception>
#include <string>

#include "core/errors.h"

namespace zorim::app {

/// A failure of the local database; `what()` is the message, `toString()` its text form.
class DatabaseException : public ZorimError {
public:
    explicit DatabaseException(const std::string &message) : ZorimError(message) {}
    std::string message() const { return what(); }
    std::string toString() const { return "DatabaseException: " + message(); }
};

/// The text form of any failure: "DatabaseException: " and the message for database failures,
/// the message itself for others.
std::string describeFailure(std::exception_ptr error);

/// Throws the current failure again as a `DatabaseException` whose message is `prefix` followed by
/// the failure's text form ("Failed to insert message: DatabaseException: ..."). Call in a catch block.
[[noreturn]] void rethrowWrapped(const std::string &prefix);

} // namespace zorim::app
