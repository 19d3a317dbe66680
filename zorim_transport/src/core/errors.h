#pragma once

#include <stdexcept>
#include <string>

namespace zorim {

/// Base of this system's own failures; `what()` is the fixed English message.
class ZorimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Malformed data from a peer, a file or a stored record.
class FormatError : public ZorimError {
public:
    using ZorimError::ZorimError;
};

/// A refused or impossible operation in the current state.
class StateError : public ZorimError {
public:
    using ZorimError::ZorimError;
};

/// A bad size or value handed in by a caller.
class ArgumentError : public ZorimError {
public:
    using ZorimError::ZorimError;
};

/// A wait that ran out of time; a state error so callers treating refusals alike need no extra case.
class TimeoutError : public StateError {
public:
    using StateError::StateError;
};

} // namespace zorim
