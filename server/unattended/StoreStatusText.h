#pragma once

#include "StoreStatus.h"

#include <string>

namespace ferrow {

// The store's state in the words of the window's status field, with the last error appended, for
// a program without a window (one line, UTF-8).
std::string storeStatusText(const StoreStatus& status);

} // namespace ferrow
