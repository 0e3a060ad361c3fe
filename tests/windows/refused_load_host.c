/* A module whose slot table cannot be allocated must refuse to load: LoadLibrary fails
 * with ERROR_DLL_INIT_FAILED and nothing of it stays mapped. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE_FILE\n", argv[0]);
        return 2;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        HMODULE module = LoadLibraryA(argv[1]);
        const DWORD error = GetLastError();
        if (module != NULL) {
            fprintf(stderr, "attempt %d: LoadLibrary loaded a module without a slot table\n", attempt);
            return 1;
        }
        if (error != ERROR_DLL_INIT_FAILED) {
            fprintf(stderr, "attempt %d: LoadLibrary failed with error %lu, not ERROR_DLL_INIT_FAILED\n",
                    attempt, error);
            return 1;
        }
    }
    printf("LoadLibrary refused the module twice (ERROR_DLL_INIT_FAILED)\n");
    return 0;
}
