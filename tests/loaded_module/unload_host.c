/* A host that does not use OpenMP itself: load the module, make it run its parallel
 * loop, unload it, several times over. Its worker threads must not outlive the code
 * they run, so this must exit cleanly. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "interface/entry_signatures.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE_FILE\n", argv[0]);
        return 2;
    }
    enum { kVertices = 20000 };
    static float buffer[3 * kVertices];
    for (int cycle = 0; cycle < 6; ++cycle) {
        void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (module == NULL) {
            fprintf(stderr, "cycle %d: %s\n", cycle, dlerror());
            return 1;
        }
        BttProcessFn process = (BttProcessFn)dlsym(module, "Process");
        BttSetParameter1fFn set = (BttSetParameter1fFn)dlsym(module, "SetParameter1f");
        if (process == NULL || set == NULL) return 1;
        for (int i = 0; i < 3 * kVertices; ++i) buffer[i] = (float)(i % 97) / 48.0f - 1.0f;
        set(6, 45.0f);
        set(7, 45.0f);
        process(buffer, 3 * kVertices, 0);
        int changed = 0;
        for (int i = 0; i < 3 * kVertices; ++i) changed += buffer[i] != (float)(i % 97) / 48.0f - 1.0f;
        if (changed == 0) {
            fprintf(stderr, "cycle %d: Process changed nothing\n", cycle);
            return 1;
        }
        if (dlclose(module) != 0) return 1;
    }
    puts("6 load/process/unload cycles");
    return 0;
}
