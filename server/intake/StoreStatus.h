#pragma once

#include "RecordJournal.h"

#include <cstdint>
#include <string>

namespace ferrow {

// What the record store is doing, for the status line.
struct StoreStatus {
    enum State {
        NotConnected, // the operator has not connected, or closed, or the last connect failed
        Connected,    // storing as records come
        Waiting       // records wait in the journal for the server or for a repair
    };
    State state = NotConnected;
    bool journaling = false;   // records go through the journal
    std::uint64_t stored = 0;  // records whose rows were committed in this run
    std::uint64_t waiting = 0; // journaled, not yet stored
    std::uint64_t setAside = 0;
    std::uint64_t setAsideListed = 0; // records in the set-aside file now
    std::uint64_t retried = 0;        // set-aside records journaled again in this run
    std::uint64_t retriedStored = 0;  // of those, stored
    std::uint64_t notJournaled = 0;
    std::uint64_t notStoredByRule = 0; // the first-record rule gave them no row
    std::uint64_t loggedOnly = 0;      // arrived while the store was not connected
    std::uint64_t fromEarlierRuns = 0; // waiting in the journal when it was opened
    std::string lastError;
    JournalState journal;
};

} // namespace ferrow
