#pragma once

#include <string>

namespace keldora::win32 {

// The system's message for a Windows or winsock error code, in the 8-bit code page that
// error texts are shown in (QString::fromLocal8Bit), without the trailing line break.
std::string errorText(unsigned long error);

// The text of a path or name given in that code page, as Windows' wide calls take it.
std::wstring wideFromLocal8Bit(const std::string& text);

} // namespace keldora::win32
