#pragma once

#include <string>

namespace ferrow {

// One argument of a Windows command line, quoted so that CommandLineToArgvW and the C run time
// read back exactly this text: backslashes are doubled only where a quote follows them (a quote
// of the text's own, or the closing one), and every quote of the text is escaped. Pure, so that
// it is tested on every platform; used by the programs that start others on Windows.
std::wstring quotedWindowsArgument(const std::wstring& argument);

} // namespace ferrow
