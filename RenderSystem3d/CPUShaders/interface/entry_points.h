// The module's boundary: nine plain C functions, loaded by the host at run time.
//
// Call order: Description / GPUShader (discovery) -> InstanceSetup -> for each render:
// SetBound, SetParameter1f / SetParameter3f, Process -> InstanceSetdown. The module
// enforces none of it; every entry acts on the one module-wide state it finds.
//
// Threads: Description, GPUShader and the three empty entries may be called from any
// thread at any time. The setters must not run while Process runs, and one instance
// must be set and processed before the next is set (all instances share one state).
// Process on different buffers may run concurrently while no setter runs.
#pragma once

#include <cstdint>

#include "export.h"

// Copies the 607-character parameter header. buffer null: writes nothing and returns
// 609 (text plus two NULs), whatever length is. Otherwise copies as strncpy does with
// count = length (cut text without terminator when length <= 607, NUL padding past it)
// and returns length. A negative length writes nothing and returns 0.
BTT_EXPORT int32_t Description(char* buffer, int32_t length);

// The GPU variant's name, "none", with the same rules as Description (null: returns 6).
BTT_EXPORT int32_t GPUShader(char* buffer, int32_t length);

// Do nothing and read no argument; kept because hosts call them.
BTT_EXPORT void GetProperties();
BTT_EXPORT void InstanceSetup();
BTT_EXPORT void InstanceSetdown();

// Stores the object's box and derives its centre and X scale (2 / X extent). Checks
// nothing: a zero X extent gives an infinite scale, which Process tolerates. Derives
// them under the default floating-point environment, as Process computes.
BTT_EXPORT void SetBound(float minX, float minY, float minZ, float maxX, float maxY, float maxZ);

// Stores value bit for bit into slot index (0..8; for 8, its x). No clamping.
// Returns false, storing nothing, for an index outside 0..8.
BTT_EXPORT bool SetParameter1f(int32_t index, float value);

// Stores (x, y, z) into the point slot 8. On a one-float slot 0..7 it stores x alone.
// Returns false, storing nothing, for an index outside 0..8.
BTT_EXPORT bool SetParameter3f(int32_t index, float x, float y, float z);

// Bends, tapers and twists the floatCount / 3 vertices (x, y, z triples) of buffer in
// place with the last stored box and parameters. runControl < 0: returns before reading
// anything. floatCount < 3: nothing is read or written; trailing floats past the last
// whole vertex are never touched. A null buffer is ignored. The buffer must hold
// floatCount writable floats. Never writes a NaN or infinity over a finite vertex.
// Floating point: every thread of the call, the calling one included, computes under the
// default environment whatever the caller's (round to nearest, flush-to-zero and
// denormals-are-zero off, every exception masked, x87 too), so neither the caller's
// modes nor its thread count change a bit and nothing traps; each thread gets its own
// MXCSR and x87 environment back, sticky flags included, before Process returns, so
// the caller's is exactly what it was before the call.
BTT_EXPORT void Process(float* buffer, int32_t floatCount, int32_t runControl);
