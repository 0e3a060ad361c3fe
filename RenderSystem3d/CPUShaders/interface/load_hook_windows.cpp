// Windows load notification: the loader calls DllMain with reason DLL_PROCESS_ATTACH
// once, before LoadLibrary returns, so the slot table exists before the host's first call.
#include <windows.h>

#include "parameter_slots.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    // Without a table the host's LoadLibrary fails cleanly rather than loading a dead module.
    if (!btt::LoadModule()) return FALSE;
    // Stays mapped after FreeLibrary: the OpenMP workers parked in this code would
    // otherwise wake on unmapped pages, and each reload would start a new pool.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&DllMain), &self);
    return TRUE;
}
