/*
 * Renders any failure as text and rewraps it as a database failure, using the exception currently
 * being handled.
 */
#include "database_exception.h"

namespace zorim::app {

std::string describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseException &e) {
        return e.toString();
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        // Throws of non-exception types end here.
        return "Unknown failure";
    }
}

void rethrowWrapped(const std::string &prefix) {
    throw DatabaseException(prefix + describeFailure(std::current_exception()));
}

} // namespace zorim::app
