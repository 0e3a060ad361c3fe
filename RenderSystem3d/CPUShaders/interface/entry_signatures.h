/* The types of the module's nine entries, for a host that loads the module at run time
 * and looks each entry up by its undecorated name (dlsym, GetProcAddress). It declares
 * no function and needs nothing of the module at link time; what each entry does, and
 * in which order a host calls them, is stated in entry_points.h. Valid C and C++. */
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

typedef int32_t (*BttDescriptionFn)(char* buffer, int32_t length);
typedef int32_t (*BttGPUShaderFn)(char* buffer, int32_t length);
typedef void (*BttGetPropertiesFn)(void);
typedef void (*BttInstanceSetupFn)(void);
typedef void (*BttInstanceSetdownFn)(void);
typedef void (*BttSetBoundFn)(float minX, float minY, float minZ, float maxX, float maxY, float maxZ);
typedef bool (*BttSetParameter1fFn)(int32_t index, float value);
typedef bool (*BttSetParameter3fFn)(int32_t index, float x, float y, float z);
typedef void (*BttProcessFn)(float* buffer, int32_t floatCount, int32_t runControl);

/* The nine entries as a host holds them once looked up. */
typedef struct BttEntries {
    BttDescriptionFn Description;
    BttGPUShaderFn GPUShader;
    BttGetPropertiesFn GetProperties;
    BttInstanceSetupFn InstanceSetup;
    BttInstanceSetdownFn InstanceSetdown;
    BttSetBoundFn SetBound;
    BttSetParameter1fFn SetParameter1f;
    BttSetParameter3fFn SetParameter3f;
    BttProcessFn Process;
} BttEntries;

#ifdef __cplusplus
/* Calls look(name, slot) for each entry, in the order above: the one list of their names. */
template <typename Look>
inline void BttLookUpEntries(BttEntries& entries, Look&& look) {
    look("Description", entries.Description);
    look("GPUShader", entries.GPUShader);
    look("GetProperties", entries.GetProperties);
    look("InstanceSetup", entries.InstanceSetup);
    look("InstanceSetdown", entries.InstanceSetdown);
    look("SetBound", entries.SetBound);
    look("SetParameter1f", entries.SetParameter1f);
    look("SetParameter3f", entries.SetParameter3f);
    look("Process", entries.Process);
}
#endif
