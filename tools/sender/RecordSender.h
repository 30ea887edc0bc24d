#pragma once

#include "RecordKeys.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ferrow {

// Sends records to a server the way a client does: one connection per record, nine JSON lines,
// then it waits for the server to close the connection. Only a normal close counts as delivered;
// a reset tells the client to send the record again.
class RecordSender {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 7;
        std::size_t records = 1;
        std::size_t connections = 1; // records in flight at once
        RecordValues values = defaultValues();
        bool randomGuid = false; // a new GUID for every record instead of one for the run
        bool crlf = false;
        int timeoutSeconds = 30; // per record, until the server has closed
    };
    struct Result {
        // Records whose connection the server closed normally: the only receipt the protocol has.
        std::size_t delivered = 0;
        std::size_t reset = 0;   // connections the server reset: the record is not taken
        std::size_t refused = 0; // connections the server refused: nobody was listening
        std::size_t failed = 0;  // every record not delivered, those above included
        double seconds = 0;
        std::string firstError;
        double perSecond() const { return seconds > 0 ? delivered / seconds : 0; }
    };
    // Called about once a second while records are being sent, with the count delivered so far.
    using Progress = std::function<void(std::size_t delivered, double seconds)>;

    explicit RecordSender(Options options);
    Result run(const Progress& progress = {});

    // A realistic person with one GUID made for this run.
    static RecordValues defaultValues();
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", random (version 4).
    static std::string newGuid();
    // The nine wire lines of a record.
    static std::string recordText(const RecordValues& values, bool crlf);
    static std::string jsonString(std::string_view text);

private:
    Options m_options;
};

} // namespace ferrow
