#pragma once

#include "TestClient.h"
#include "TestRecords.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrow::test {

// Senders streaming records, each with a SendData of its own, as a crowd of clients does. A
// record whose connection ended normally is the server's promise; a reset or a refused connection
// is one its client would send again.
class ClientStream {
public:
    ClientStream(std::uint16_t port, int senders, const std::string& tag) {
        for (int s = 0; s < senders; ++s)
            m_threads.emplace_back([this, port, s, tag] {
                for (int n = 0; !m_stop; ++n) {
                    const std::string sendData = tag + "-" + std::to_string(s) + "-" + std::to_string(n);
                    RecordValues values = kPerson;
                    values[8] = sendData;
                    TestClient::Ending ending = TestClient::Ending::Reset;
                    try {
                        // In three parts, as a client on a real network sends: a stop then
                        // finds many connections holding part of a record.
                        TestClient client(port);
                        const std::string bytes = recordBytes(values);
                        const std::size_t third = bytes.size() / 3;
                        bool sent = client.send(bytes.substr(0, third));
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        sent = sent && client.send(bytes.substr(third, third));
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        sent = sent && client.send(bytes.substr(2 * third));
                        if (sent)
                            ending = client.endingWithin(std::chrono::seconds(10));
                    } catch (const std::exception&) {
                        // refused: the server has gone
                    }
                    std::lock_guard lock(m_mutex);
                    if (ending == TestClient::Ending::Normal)
                        m_closedNormally.push_back(sendData);
                    else
                        ++m_other;
                    if (ending != TestClient::Ending::Normal)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a refused client does not spin
                }
            });
    }
    ~ClientStream() { stop(); }
    void stop() {
        m_stop = true;
        for (auto& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    std::size_t closedNormally() {
        std::lock_guard lock(m_mutex);
        return m_closedNormally.size();
    }
    std::vector<std::string> promised() {
        std::lock_guard lock(m_mutex);
        return m_closedNormally;
    }
    std::size_t other() {
        std::lock_guard lock(m_mutex);
        return m_other;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_closedNormally;
    std::size_t m_other = 0;
    std::vector<std::thread> m_threads; // last: they use the members above
};

} // namespace ferrow::test
