/*
 * Packs and unpacks the two containers glTF data travels in, using free functions that share no
 * state and hand results back through out-pointers. ParseGlb copies nothing: it records offsets
 * into the bytes it was given, so a layout means something only beside those bytes. For a URI,
 * ClassifyUri tells the kinds apart; a data URI then suits SplitDataUri and DecodeBase64, a
 * relative one UriToPath. ClassifyUri looks at the text before percent-decoding, so "%2Fa" counts
 * as relative yet decodes to "/a"; IsRootedOrSchemed therefore has to be asked about the decoded
 * path.
 */
#include "formats/gltf/gltf_buffers.h"

#include <cstring>

#include "platform/platform.h"

namespace deformhost::gltf {

namespace {

// Shifts make the result independent of the host's byte order and of alignment. The unsigned view
// matters: a plain char of 0x80 or more could sign-extend and fill the higher bytes. The caller
// guarantees four readable bytes.
uint32_t ReadU32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void PutU32(uint32_t v, unsigned char* out) {
    for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(v >> (8 * k));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 covers '=' and whitespace too, so DecodeBase64 refuses line breaks inside a payload.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseGlb(std::string_view bytes, GlbLayout* layout, std::string* error) {
    layout->chunks.clear();
    layout->bin = -1;
    if (bytes.size() < 12) {
        *error = "GLB: " + std::to_string(bytes.size()) + " bytes, shorter than the 12-byte header";
        return false;
    }
    if (ReadU32(bytes.data()) != kGlbMagic) {
        *error = "GLB: no 'glTF' magic at byte 0";
        return false;
    }
    uint32_t version = ReadU32(bytes.data() + 4);
    if (version != 2) {
        *error = "GLB: version " + std::to_string(version) + " at byte 4 (only version 2 is read)";
        return false;
    }
    uint32_t length = ReadU32(bytes.data() + 8);
    // Equality refuses both a truncated file and one with bytes after the stated end.
    if (length != bytes.size()) {
        *error = "GLB: the header at byte 8 gives a length of " + std::to_string(length) +
                 " bytes, the file has " + std::to_string(bytes.size());
        return false;
    }
    std::size_t offset = 12;
    while (offset < bytes.size()) {
        std::string where =
            "GLB chunk " + std::to_string(layout->chunks.size()) + " at byte " + std::to_string(offset);
        if (bytes.size() - offset < 8) {
            *error = where + ": the 8-byte chunk header is cut short";
            return false;
        }
        GlbChunk chunk;
        chunk.header = offset;
        chunk.length = ReadU32(bytes.data() + offset);
        chunk.type = ReadU32(bytes.data() + offset + 4);
        chunk.data = offset + 8;
        // Compared with the bytes remaining, since a sum of offset and length could wrap. The
        // header check above ensures chunk.data is at most bytes.size(), so the subtraction
        // cannot.
        if (chunk.length > bytes.size() - chunk.data) {
            *error =
                where + ": " + std::to_string(chunk.length) + " bytes of data run past the end of the file";
            return false;
        }
        if (layout->chunks.empty() && chunk.type != kChunkJson) {
            *error = where + ": the first chunk is not JSON";
            return false;
        }
        // Later BIN chunks and unknown types stay in the list but are not selected.
        if (chunk.type == kChunkBin && layout->bin < 0 && !layout->chunks.empty())
            layout->bin = static_cast<int>(layout->chunks.size());
        layout->chunks.push_back(chunk);
        // The next header is expected directly after the data, with no rounding: a first chunk of
        // 20 bytes has its data at 20 and the next header at 40. Each pass advances at least 8
        // bytes, so empty chunks cannot stall the loop.
        offset = chunk.data + chunk.length;
    }
    if (layout->chunks.empty()) {
        *error = "GLB: no JSON chunk after the header";
        return false;
    }
    return true;
}

// totalLength counts this header and every chunk with its own header; ParseGlb rejects a file
// whose size differs.
void GlbHeader(uint32_t totalLength, unsigned char out[12]) {
    PutU32(kGlbMagic, out);
    PutU32(2, out + 4);
    PutU32(totalLength, out + 8);
}

void GlbChunkHeader(uint32_t length, uint32_t type, unsigned char out[8]) {
    PutU32(length, out);
    PutU32(type, out + 4);
}

UriKind ClassifyUri(std::string_view uri) {
    if (uri.size() >= 5 && std::equal(uri.begin(), uri.begin() + 5, "data:", [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
        return UriKind::Data;
    if (uri.empty() || uri[0] == '/' || uri.find_first_of("?#") != std::string_view::npos)
        return UriKind::Other;
    // A colon before the first '/' makes a scheme ("http:", "file:", "C:"); a relative
    // path would have it percent-encoded.
    std::size_t colon = uri.find(':');
    // Without a '/', find gives npos, the largest value, so "C:" is Other; "a/b:c" stays relative
    // because its slash comes first.
    if (colon != std::string_view::npos && colon < uri.find('/')) return UriKind::Other;
    return UriKind::RelativePath;
}

bool SplitDataUri(std::string_view uri, std::string_view* prefix, std::string_view* payload) {
    std::size_t comma = uri.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view head = uri.substr(0, comma);
    constexpr std::string_view kTag = ";base64";
    // The tag has to be the last thing before the comma and is matched case-sensitively.
    if (head.size() < kTag.size() || head.substr(head.size() - kTag.size()) != kTag) return false;
    *prefix = uri.substr(0, comma + 1);
    *payload = uri.substr(comma + 1);
    return true;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out, std::size_t* badAt) {
    std::size_t end = text.size();
    std::size_t padding = 0;
    // At most two '=' are stripped; a third stays in the text and fails in the loop below.
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    if (padding > 0 && text.size() % 4 != 0) {
        *badAt = end;
        return false;
    }
    // A single leftover character carries six bits, too few for a byte.
    if (end % 4 == 1) {
        *badAt = end - 1;
        return false;
    }
    out->clear();
    out->reserve(end / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        int v = Base64Value(static_cast<unsigned char>(text[i]));
        if (v < 0) {
            *badAt = i;
            return false;
        }
        // acc keeps only the bits not yet output. "QUI=" gives 16, 20, 8: after two characters acc
        // is 1044 with 12 bits, which outputs 65 and keeps 4; the third makes 264 with 10 bits,
        // which outputs 66.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return true;
}

// Rounds up to whole groups of three: 4 bytes give 8 characters.
std::size_t Base64Length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void EncodeBase64(const uint8_t* data, std::size_t size, std::string* out) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v =
            static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
        const char quad[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63],
                              kBase64[v & 63]};
        out->append(quad, 4);
    }
    if (i < size) {
        // Missing bytes count as zero bits: the lone byte 65 becomes "QQ==".
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < size) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        char quad[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
        if (i + 1 == size) quad[2] = '=';
        out->append(quad, 4);
    }
}

bool WriteBase64(std::FILE* f, const uint8_t* data, std::size_t size) {
    // A multiple of 3, so padding can appear only in the last piece and the pieces join into one
    // valid encoding.
    constexpr std::size_t kPiece = 3 * 65536;
    std::string text;
    for (std::size_t i = 0; i < size; i += kPiece) {
        text.clear();
        EncodeBase64(data + i, std::min(kPiece, size - i), &text);
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) return false;
    }
    return true;
}

bool UriToPath(std::string_view uri, std::string* path) {
    path->clear();
    for (std::size_t i = 0; i < uri.size(); ++i) {
        char c = uri[i];
        if (c == '%') {
            auto hex = [](char h) {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            if (i + 2 >= uri.size() || hex(uri[i + 1]) < 0 || hex(uri[i + 2]) < 0) return false;
            c = static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
            i += 2;
        }
        // Tested after decoding, so a raw NUL and "%00" are both refused.
        if (c == '\0') return false;
        *path += c;
    }
    return true;
}

bool IsRootedOrSchemed(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    const std::size_t colon = path.find(':');
    return colon != std::string::npos && colon < path.find_first_of("/\\");
}

// ':' is escaped, so "a:b" becomes "a%3Ab" and ClassifyUri sees no scheme; '%' becomes "%25",
// which lets UriToPath restore the path. A leading '/' is kept, so the path must already be
// relative.
std::string PathToUri(const std::string& path) {
    static const char kKept[] = "-._~/!$&'()*+,;=@";
    std::string uri;
    for (unsigned char c : path) {
        // strchr would match the terminator of kKept for a zero byte, hence the separate test.
        if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) ||
            (c != '\0' && std::strchr(kKept, c) != nullptr)) {
            uri += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

}  // namespace deformhost::gltf
