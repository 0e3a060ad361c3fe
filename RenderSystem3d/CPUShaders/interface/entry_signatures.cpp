// The published entry types are those of the entries the module defines: changing one
// without the other fails the build here, not a host at run time.
#include "entry_signatures.h"

#include <type_traits>

#include "entry_points.h"

static_assert(std::is_same_v<BttDescriptionFn, decltype(&Description)>);
static_assert(std::is_same_v<BttGPUShaderFn, decltype(&GPUShader)>);
static_assert(std::is_same_v<BttGetPropertiesFn, decltype(&GetProperties)>);
static_assert(std::is_same_v<BttInstanceSetupFn, decltype(&InstanceSetup)>);
static_assert(std::is_same_v<BttInstanceSetdownFn, decltype(&InstanceSetdown)>);
static_assert(std::is_same_v<BttSetBoundFn, decltype(&SetBound)>);
static_assert(std::is_same_v<BttSetParameter1fFn, decltype(&SetParameter1f)>);
static_assert(std::is_same_v<BttSetParameter3fFn, decltype(&SetParameter3f)>);
static_assert(std::is_same_v<BttProcessFn, decltype(&Process)>);
