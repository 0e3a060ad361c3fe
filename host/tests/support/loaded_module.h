// The module of this build as the tool loads it, with its header as the tool reads it
// (the unlabelled bend mode named), loaded once for the tests that call the tool's parts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module/module_header.h"
#include "module/module_loader.h"
#include "module/parameters.h"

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

// The slot of the parameter the loaded module's header names so.
inline std::size_t SlotOf(const std::string& name) {
    const deformhost::ModuleHeader& h = TheModule().header;
    for (std::size_t i = 0; i < h.params.size(); ++i)
        if (h.params[i].identifier == name) return i;
    ADD_FAILURE() << "no parameter " << name;
    return 0;
}

// The options of the runs that must write their input back byte for byte: none,
// --recenter, each other axis, the bend turned half and a quarter way, and every
// parameter set to the default the module's header declares.
inline std::vector<std::vector<std::string>> IdentityOptions() {
    std::vector<std::string> defaults;
    for (const deformhost::ParamDecl& d : TheModule().header.params) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", d.defaultValue);
        defaults.insert(defaults.end(), {"--set", d.identifier + "=" + text});
    }
    return {{},
            {"--recenter"},
            {"--axis", "y"},
            {"--axis", "z"},
            {"--bend-toward", "+z"},
            {"--axis", "y", "--bend-toward", "+z", "--recenter"},
            defaults};
}

// The options as one line, for a trace.
inline std::string OptionsText(const std::vector<std::string>& options) {
    std::string text = options.empty() ? "no option" : "";
    for (const std::string& o : options) text += (text.empty() ? "" : " ") + o;
    return text;
}

}  // namespace tooltest
