// Exports Description and Process only: the host must name the seven missing entries.
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#define PARTIAL_EXPORT extern "C" __declspec(dllexport)
#else
#define PARTIAL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PARTIAL_EXPORT int32_t Description(char* buffer, int32_t length) {
    static const char text[] = "dummy\r\n# !name partial\r\n# !float s_A 0.0 [0 1]\r\n";
    if (buffer == nullptr) return static_cast<int32_t>(sizeof(text) + 1);
    if (length > 0) std::strncpy(buffer, text, static_cast<std::size_t>(length));
    return length;
}

PARTIAL_EXPORT void Process(float*, int32_t, int32_t) {}
