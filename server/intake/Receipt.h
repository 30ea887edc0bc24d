#pragma once

#include <memory>
#include <utility>

namespace ferrow {

// What a client learns of its record. The protocol has no reply: a normal close is the only
// receipt a client ever gets, and it takes its record as delivered on seeing one. So the close
// waits for whoever keeps the record to say it is durable; anything else must look like a failure.
//
// A Receipt is settled once, on any thread. One that is dropped unsettled (a journal that went
// away, an exception on the way) settles as refused: a lost receipt must never turn into a normal
// close, nor leave its connection waiting forever.
class Receipt {
public:
    // The side that ends the connection when the receipt is settled.
    class Target {
    public:
        virtual void settle(bool durable) = 0;

    protected:
        ~Target() = default;
    };

    Receipt() = default; // nobody waits: the record was answered already
    explicit Receipt(std::shared_ptr<Target> target) : m_target(std::move(target)) {}
    Receipt(Receipt&& other) noexcept = default;
    Receipt& operator=(Receipt&& other) noexcept {
        if (this != &other) {
            refuse();
            m_target = std::move(other.m_target);
        }
        return *this;
    }
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;
    ~Receipt() { refuse(); }

    explicit operator bool() const { return m_target != nullptr; }

    // The record is durable: its connection closes normally.
    void durable() { settle(true); }
    // The record will not be stored (refused, lost to a failed write): its connection is reset.
    void refuse() { settle(false); }
    void settle(bool isDurable) {
        if (auto target = std::move(m_target))
            target->settle(isDurable);
    }

private:
    std::shared_ptr<Target> m_target;
};

} // namespace ferrow
