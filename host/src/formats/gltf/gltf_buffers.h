// The bytes around a glTF model: the GLB container's chunks, base64 data URIs, and the
// relative file URIs of external buffers and images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace deformhost::gltf {

inline constexpr uint32_t kGlbMagic = 0x46546C67;  // "glTF"
inline constexpr uint32_t kChunkJson = 0x4E4F534A;
inline constexpr uint32_t kChunkBin = 0x004E4942;

struct GlbChunk {
    uint32_t type = 0;
    std::size_t header = 0;  // offset of the chunk's 8-byte header in the file
    std::size_t data = 0;    // offset of its data
    std::size_t length = 0;  // of its data
};

// A GLB file's chunks in file order; chunks[0] is the JSON chunk, bin the index of the
// first BIN chunk (-1: none).
struct GlbLayout {
    std::vector<GlbChunk> chunks;
    int bin = -1;
};

// Splits a GLB file into chunks: the 12-byte header (magic, version 2, the file's
// length), then chunks of 8-byte header and data, the first one JSON. False with
// *error giving the byte offset and the reason.
bool ParseGlb(std::string_view bytes, GlbLayout* layout, std::string* error);

// The 12-byte GLB header and an 8-byte chunk header, little-endian.
void GlbHeader(uint32_t totalLength, unsigned char out[12]);
void GlbChunkHeader(uint32_t length, uint32_t type, unsigned char out[8]);

enum class UriKind { Data, RelativePath, Other };

// Data: "data:..."; RelativePath: a relative reference with a path only (no scheme,
// no authority, not starting with '/', no query or fragment); Other: anything else
// (http:, file:, absolute paths, ...).
UriKind ClassifyUri(std::string_view uri);

// A base64 data URI split into what precedes the payload ("data:...;base64,") and the
// payload. False when the URI is not a base64 data URI.
bool SplitDataUri(std::string_view uri, std::string_view* prefix, std::string_view* payload);

// Standard base64 with '=' padding (padding may be left out). False with *badAt the
// offset of the first character that does not belong.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out, std::size_t* badAt);
std::size_t Base64Length(std::size_t bytes);
// Appends the encoding of data to out.
void EncodeBase64(const uint8_t* data, std::size_t size, std::string* out);
// Streams the encoding of data to f in bounded pieces; false when the stream failed.
bool WriteBase64(std::FILE* f, const uint8_t* data, std::size_t size);

// The file path a relative-path URI names (percent escapes decoded). False when an
// escape is malformed or decodes to a NUL byte.
bool UriToPath(std::string_view uri, std::string* path);
// Whether a decoded path names a place of its own rather than one beside the file: a
// path rooted in '/' or '\\' (absolute, or a Windows network share) or a colon before
// the first separator (a drive letter "C:", "file:" or any other scheme).
bool IsRootedOrSchemed(const std::string& path);

// A relative-path URI for a relative path: every byte outside RFC 3986's unreserved
// set, '/' and a few sub-delimiters percent-encoded.
std::string PathToUri(const std::string& path);

}  // namespace deformhost::gltf
