// The glTF reader's JSON: a refusal that carries the place and the reason, typed access
// to members, and where the values the writer may replace stand in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace deformhost::gltf {

using Json = nlohmann::json;

// Thrown inside the reader, caught in ReadGltf: the place and the reason.
struct Refusal {
    std::string message;
};
[[noreturn]] void Refuse(std::string message);

std::string N(uint64_t v);

// ---- JSON values with their types checked ----
// Each refuses with `what` (the place) when the member is there but of another type.

// Null when absent.
const Json* Member(const Json& object, const char* key);
uint64_t AsUint(const Json& v, const std::string& what, const char* key);
uint64_t UintMember(const Json& o, const char* key, const std::string& what, uint64_t fallback);
uint64_t RequiredUint(const Json& o, const char* key, const std::string& what);
// An index into one of the root's arrays; -1 when absent.
int64_t IndexMember(const Json& o, const char* key, const std::string& what, std::size_t size,
                    const char* array);
bool BoolMember(const Json& o, const char* key, const std::string& what);
const std::string* StringMember(const Json& o, const char* key, const std::string& what);
// An empty array or object when absent.
const Json& ArrayMember(const Json& o, const char* key, const std::string& what);
const Json& ObjectMember(const Json& o, const char* key, const std::string& what);
const Json& ObjectAt(const Json& array, std::size_t i, const std::string& what);
// n numbers (doubles); false when absent.
bool NumbersMember(const Json& o, const char* key, std::size_t n, const std::string& what, double* out);

// ---- where values stand in the JSON text, for patching it ----

struct Span {
    std::size_t begin = 0, end = 0;
    bool found = false;
};
struct AccessorSpans {
    Span min, max;
    std::vector<Span> minItems, maxItems;
};
struct TextSpans {
    std::vector<AccessorSpans> accessors;
    std::vector<Span> bufferUris, imageUris;
    // Each buffer's object ({ to }), and its uri member from the key's quote to the value's end.
    std::vector<Span> bufferObjects, bufferUriMembers;
};

// The spans of the accessors' min and max (and of each of their items) and of the
// buffers' and images' URIs in JSON text that the parser has accepted.
TextSpans ScanSpans(std::string_view text);

}  // namespace deformhost::gltf
