#include "app/win32/Console.h"

#include <cstdio>

#include <windows.h>

namespace keldora {

namespace {

bool hasPlace(DWORD stream) {
    const HANDLE handle = ::GetStdHandle(stream);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

void useParentConsole() {
    const bool output = hasPlace(STD_OUTPUT_HANDLE);
    const bool errors = hasPlace(STD_ERROR_HANDLE);
    if ((output && errors) || !::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!output && std::freopen("CONOUT$", "w", stdout) == nullptr)
        return;
    if (!errors)
        std::freopen("CONOUT$", "w", stderr);
}

} // namespace keldora
