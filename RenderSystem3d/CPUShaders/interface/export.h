// The one place that decides which symbols leave the module. Everything else is
// built with hidden visibility, so only functions marked BTT_EXPORT reach the host.
#pragma once

#if defined(_WIN32)
#define BTT_EXPORT extern "C" __declspec(dllexport)
#else
#define BTT_EXPORT extern "C" __attribute__((visibility("default")))
#endif
