/*
 * Keeps a table from packet id to a shared outcome that a sending coroutine awaits. `open`
 * registers an outcome; `settle` finishes it but leaves it in the table. `close`, `fail` and
 * `failAll` remove entries and finish them with an error. `finishWith` skips outcomes already
 * done, so each outcome finishes at most once.
 */
#include "mesh/receipt_waiters.h"

namespace zorim::mesh {

namespace {

// An outcome that `settle` already finished keeps no error, even when its sender later closes it
// with one.
void finishWith(const ReceiptWaiters::Outcome &outcome, std::exception_ptr error) {
    if (outcome->done) return;
    outcome->error = std::move(error);
    outcome->finish();
}

} // namespace

ReceiptWaiters::Outcome ReceiptWaiters::open(const std::string &packetId) {
    auto outcome = std::make_shared<detail::SharedOutcome<void>>();
    // A second `open` for the same id replaces the table entry; the earlier outcome then stays
    // reachable only through whoever holds it.
    _waiters[packetId] = outcome;
    return outcome;
}

void ReceiptWaiters::settle(const std::string &packetId) {
    auto it = _waiters.find(packetId);
    if (it == _waiters.end()) return;
    auto outcome = it->second; // finishing resumes the sender, which may close it
    if (!outcome->done) outcome->finish();
}

void ReceiptWaiters::close(const std::string &packetId, const Outcome &outcome, std::exception_ptr error) {
    // Erases by id without checking that the stored outcome is `outcome`; `outcome` itself is
    // finished in any case.
    _waiters.erase(packetId);
    finishWith(outcome, std::move(error));
}

void ReceiptWaiters::fail(const std::string &packetId, std::exception_ptr error) {
    auto it = _waiters.find(packetId);
    if (it == _waiters.end()) return;
    auto outcome = it->second;
    _waiters.erase(it);
    // The entry is erased before finishing, so a sender resumed by `finish` no longer finds it in
    // the table.
    finishWith(outcome, std::move(error));
}

void ReceiptWaiters::failAll(std::exception_ptr error) {
    // Resumed senders may touch the table: it is emptied first.
    auto waiters = std::move(_waiters);
    _waiters.clear();
    for (auto &[id, outcome] : waiters)
        finishWith(outcome, error);
}

} // namespace zorim::mesh
