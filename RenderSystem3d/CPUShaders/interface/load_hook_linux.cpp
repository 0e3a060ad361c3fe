// Linux load notification: the loader runs this once when the module is mapped, before
// dlopen returns, so the slot table exists before the host's first call.
#include "parameter_slots.h"

namespace {

__attribute__((constructor)) void OnModuleLoad() { btt::LoadModule(); }

}  // namespace
