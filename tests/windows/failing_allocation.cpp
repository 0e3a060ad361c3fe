// Linked into a copy of the module whose load hook cannot allocate its slot table.
#include <cstddef>
#include <new>

void* operator new[](std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
