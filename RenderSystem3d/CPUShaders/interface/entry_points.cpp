/*
 * Implements the exported entry points: two text queries, setters that keep bounds and parameters
 * in shared globals, and Process, which copies those globals into one input record and runs the
 * deform pass on the caller's buffer. Values must be set before the Process call that is to use
 * them.
 */
#include "entry_points.h"

#include "../deform/deform_pass.h"
#include "../deform/deform_settings.h"
#include "../deform/fp_environment.h"
#include "header_text.h"
#include "object_bounds.h"
#include "parameter_slots.h"

using btt::g_objectBounds;
using btt::g_parameterSlotTable;

int32_t Description(char* buffer, int32_t length) {
    return btt::CopyText(btt::kParameterDescriptionHeader, btt::kParameterDescriptionHeaderLength, buffer,
                         length);
}

int32_t GPUShader(char* buffer, int32_t length) {
    return btt::CopyText(btt::kGpuShaderName, btt::kGpuShaderNameLength, buffer, length);
}

void GetProperties() {}
void InstanceSetup() {}
void InstanceSetdown() {}

void SetBound(float minX, float minY, float minZ, float maxX, float maxY, float maxZ) {
    const btt::SavedFpEnvironment own = btt::EnterDefaultFpEnvironment();
    btt::StoreBounds(g_objectBounds, minX, minY, minZ, maxX, maxY, maxZ);
    btt::RestoreFpEnvironment(own);
}

bool SetParameter1f(int32_t index, float value) {
    // The table pointer can still be null; a refused call returns false and writes nothing.
    if (g_parameterSlotTable == nullptr || index < 0 || index >= btt::kSlotCount) return false;
    g_parameterSlotTable[index][0] = value;
    return true;
}

bool SetParameter3f(int32_t index, float x, float y, float z) {
    if (g_parameterSlotTable == nullptr || index < 0 || index >= btt::kSlotCount) return false;
    float* slot = g_parameterSlotTable[index];
    slot[0] = x;
    // For other slots y and z are dropped, and the call still returns true.
    if (btt::IsPointSlot(index)) {
        slot[1] = y;
        slot[2] = z;
    }
    return true;
}

void Process(float* buffer, int32_t floatCount, int32_t runControl) {
    if (runControl < 0) return;
    if (g_parameterSlotTable == nullptr) return;
    // A null buffer is refused only from one whole vertex up: a count of 3 returns here, 2 goes
    // on.
    if (buffer == nullptr && floatCount >= 3) return;
    // The settings are computed on this thread; the pass switches each thread of its team.
    const btt::SavedFpEnvironment own = btt::EnterDefaultFpEnvironment();

    btt::DeformInputs inputs;
    // Slots before the centre offset give their first component only; the offset is a point, read
    // separately below.
    for (int32_t i = 0; i < btt::kSlotCenterOffset; ++i) inputs.slots[i] = g_parameterSlotTable[i][0];
    const float* offset = g_parameterSlotTable[btt::kSlotCenterOffset];
    inputs.centerOffset[0] = offset[0];
    inputs.centerOffset[1] = offset[1];
    inputs.centerOffset[2] = offset[2];
    inputs.minX = g_objectBounds.minX;
    inputs.minY = g_objectBounds.minY;
    inputs.minZ = g_objectBounds.minZ;
    inputs.maxX = g_objectBounds.maxX;
    inputs.maxY = g_objectBounds.maxY;
    inputs.maxZ = g_objectBounds.maxZ;
    inputs.centreY = g_objectBounds.centre[1];
    inputs.centreZ = g_objectBounds.centre[2];
    inputs.scaleX = g_objectBounds.scaleX;

    btt::RunDeformPass(buffer, btt::MakeDeformSettings(inputs, floatCount));
    // The early returns all precede the switch of environment, so none of them skips this restore.
    btt::RestoreFpEnvironment(own);
}
