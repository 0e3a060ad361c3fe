// The module of this build as the tool loads it, with its header as the tool reads it
// (the unlabelled bend mode named), loaded once for the tests that call the tool's parts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "header_parser.h"
#include "module_loader.h"
#include "parameters.h"

namespace tooltest {

struct LoadedModule {
    deformhost::Module module;
    deformhost::ModuleHeader header;
    LoadedModule() {
        std::string error;
        EXPECT_TRUE(module.Load(DEFORMHOST_TEST_MODULE, &error)) << error;
        deformhost::HeaderParseResult parsed = deformhost::ParseHeader(module.ReadDescription());
        EXPECT_TRUE(parsed.ok);
        header = parsed.header;
        deformhost::NameUnlabelledValues(&header);
    }
};

inline LoadedModule& TheModule() {
    static LoadedModule loaded;
    return loaded;
}

}  // namespace tooltest
