/* A host that does not use OpenMP itself: load the DLL, make it run its parallel loop,
 * free it, several times over. The DLL pins itself, so every reload finds the same
 * mapping and the same worker pool: the process's thread count stays flat, and
 * Process gives the same result after each reload. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
/* after windows.h, which it needs */
#include <tlhelp32.h>

#include "interface/entry_signatures.h"

enum { kCycles = 6, kVertices = 20000 };
static float g_buffer[3 * kVertices];
static float g_firstResult[3 * kVertices];

static int CountThreads(void) {
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
    return count;
}

/* GetProcAddress returns a generic function pointer; go through void* to name its type. */
static void* Entry(HMODULE module, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    void* out;
    memcpy(&out, &p, sizeof out);
    return out;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE_FILE\n", argv[0]);
        return 2;
    }
    const int before = CountThreads();
    int pool = -1;
    HMODULE first = NULL;
    printf("threads before loading: %d\n", before);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        HMODULE module = LoadLibraryA(argv[1]);
        if (module == NULL) {
            fprintf(stderr, "cycle %d: LoadLibrary failed, error %lu\n", cycle, GetLastError());
            return 1;
        }
        if (cycle == 0) first = module;
        if (module != first) {
            fprintf(stderr, "cycle %d: the DLL was mapped again at another address\n", cycle);
            return 1;
        }
        BttProcessFn process;
        BttSetParameter1fFn set;
        void* p = Entry(module, "Process");
        void* s = Entry(module, "SetParameter1f");
        if (p == NULL || s == NULL) return 1;
        memcpy(&process, &p, sizeof p);
        memcpy(&set, &s, sizeof s);

        for (int i = 0; i < 3 * kVertices; ++i) g_buffer[i] = (float)(i % 97) / 48.0f - 1.0f;
        set(6, 45.0f);
        set(7, 45.0f);
        process(g_buffer, 3 * kVertices, 0);
        int changed = 0;
        for (int i = 0; i < 3 * kVertices; ++i) changed += g_buffer[i] != (float)(i % 97) / 48.0f - 1.0f;
        if (changed == 0) {
            fprintf(stderr, "cycle %d: Process changed nothing\n", cycle);
            return 1;
        }
        if (cycle == 0) memcpy(g_firstResult, g_buffer, sizeof g_buffer);
        if (memcmp(g_firstResult, g_buffer, sizeof g_buffer) != 0) {
            fprintf(stderr, "cycle %d: Process gave another result after the reload\n", cycle);
            return 1;
        }

        const int threads = CountThreads();
        if (!FreeLibrary(module)) return 1;
        HMODULE still = NULL;
        if (!GetModuleHandleExA(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                (LPCSTR)p, &still) ||
            still != first) {
            fprintf(stderr, "cycle %d: the DLL was unmapped by FreeLibrary\n", cycle);
            return 1;
        }
        printf("cycle %d: %d threads after Process\n", cycle, threads);
        if (cycle == 0) pool = threads;
        if (threads != pool) {
            fprintf(stderr, "cycle %d: %d threads, %d after the first cycle: the pool grows per reload\n",
                    cycle, threads, pool);
            return 1;
        }
    }
    /* With more than one processor the loop runs on more than the calling thread. */
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    if (getenv("OMP_NUM_THREADS") == NULL && info.dwNumberOfProcessors > 1 && pool <= before) {
        fprintf(stderr, "%lu processors, but Process started no worker thread\n", info.dwNumberOfProcessors);
        return 1;
    }
    printf("%d load/process/unload cycles, thread count flat at %d (%lu processors)\n", kCycles, pool,
           info.dwNumberOfProcessors);
    return 0;
}
