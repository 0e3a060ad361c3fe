// The module-wide ParameterSlotTable: nine slots in header order, made once by the
// load hook and never released.
#pragma once

#include <cstdint>

#include "parameter_table.h"

namespace btt {

// Null until LoadModule has succeeded; stays null if any allocation failed.
extern float** g_parameterSlotTable;

// The load function that both platform hooks call. Allocates the table and its nine
// slots and fills them with the header's defaults. Returns false (and leaves no table)
// when an allocation fails. A second call keeps the existing table.
bool LoadModule();

}  // namespace btt
