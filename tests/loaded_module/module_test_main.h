// The main of every host test program: the module file comes first on the command line,
// and is loaded with all nine entries before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "module_api.h"

// Loads argv[1] into api, runs onLoaded (if any) before the first test, then the tests.
inline int RunHostTests(int argc, char** argv, ModuleApi& api, void (*onLoaded)() = nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODULE_FILE [gtest flags]\n", argv[0]);
        return 2;
    }
    api = LoadModuleApi(argv[1]);
    if (api.handle == nullptr || !api.missing.empty()) {
        std::fprintf(stderr, "cannot use module %s (missing: %s)\n", argv[1], api.missing.c_str());
        return 1;
    }
    if (onLoaded != nullptr) onLoaded();
    return RUN_ALL_TESTS();
}
