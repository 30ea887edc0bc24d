#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrow {

// CRC-32C (Castagnoli), the checksum of every journal frame. It finds every burst of up to 32
// flipped bits, and a torn write almost surely, so a damaged tail is never read as a record.
class Crc32c {
public:
    static std::uint32_t compute(const void* data, std::size_t size, std::uint32_t crc = 0);
};

} // namespace ferrow
