// Any sequence of calls to the nine entries, with any arguments, decoded from the input.
// A shadow copy of the state the setters are documented to keep predicts every result:
// the setters' booleans, the text entries' sizes and bytes, and Process through the
// serial model. Buffers are heap blocks of exactly the size passed, so an overrun is an
// ASan report. The state is reset first, so each input replays alone.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "fuzz_input.h"
#include "interface/entry_points.h"
#include "interface/header_text.h"
#include "interface/parameter_slots.h"
#include "reference_pass.h"

namespace {

struct Shadow {
    reference::Box box = {-1, -1, -1, 1, 1, 1};
    float slots[btt::kSlotCount][3] = {};

    // The state the module loads with: the header's defaults.
    Shadow() {
        for (int32_t i = 0; i < btt::kSlotCount; ++i)
            for (float& f : slots[i]) f = btt::kParameters[i].defaultValue;
    }

    reference::Parameters Parameters() const {
        reference::Parameters p;
        p.effectOrder = slots[btt::kSlotEffectOrder][0];
        p.bendStrength = slots[btt::kSlotBendStrength][0];
        p.bendRadius = slots[btt::kSlotBendRadius][0];
        p.bendMode = slots[btt::kSlotBendMode][0];
        p.leftTaper = slots[btt::kSlotLeftTaper][0];
        p.rightTaper = slots[btt::kSlotRightTaper][0];
        p.leftTwistDegrees = slots[btt::kSlotLeftTwist][0];
        p.rightTwistDegrees = slots[btt::kSlotRightTwist][0];
        for (int i = 0; i < 3; ++i) p.offset[i] = slots[btt::kSlotCenterOffset][i];
        return p;
    }
};

// Slot indices near the valid range and at the ends of int.
int32_t DecodeIndex(int32_t raw) {
    switch (raw & 3) {
        case 0:
        case 1:
            return (raw >> 2) % 12 - 1;  // -1 .. 10 (also negatives of the modulus)
        case 2:
            return raw;
        default:
            return (raw & 4) ? INT_MIN : INT_MAX;
    }
}

void CheckText(const char* text, int32_t sizeForNull, bool description, fuzz::InputReader& in) {
    const uint8_t form = in.Byte();
    const int32_t raw = in.Int();
    if ((form & 3) == 0) {
        const int32_t r = description ? Description(nullptr, raw) : GPUShader(nullptr, raw);
        if (r != sizeForNull) fuzz::Fail("size query");
        return;
    }
    if (raw < 0 && (form & 3) == 1) {
        char sentinel[16];
        std::memset(sentinel, '#', sizeof sentinel);
        const int32_t r = description ? Description(sentinel, raw) : GPUShader(sentinel, raw);
        if (r != 0) fuzz::Fail("negative length did not return 0");
        for (char c : sentinel)
            if (c != '#') fuzz::Fail("negative length wrote to the buffer");
        return;
    }
    // Every length class: 0, within the text, at it, just past it, far past it.
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(raw) % 1400u);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(length)]);
    std::unique_ptr<char[]> expected(new char[static_cast<size_t>(length)]);
    std::strncpy(expected.get(), text, static_cast<size_t>(length));
    const int32_t r = description ? Description(buffer.get(), length) : GPUShader(buffer.get(), length);
    if (r != length) fuzz::Fail("copy did not return its length");
    if (length > 0 && std::memcmp(buffer.get(), expected.get(), static_cast<size_t>(length)) != 0)
        fuzz::Fail("copy differs from strncpy");
}

void CheckProcess(const Shadow& shadow, fuzz::InputReader& in) {
    int32_t count = in.Int();
    const int32_t runControl = in.Int();
    const uint8_t form = in.Byte();
    if (count != INT_MIN) count = count % 700;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    std::unique_ptr<float[]> buffer(new float[n]);
    std::unique_ptr<float[]> expected(new float[n]);
    std::mt19937 rng(static_cast<uint32_t>(count) ^ static_cast<uint32_t>(form));
    std::uniform_real_distribution<float> spread(-3.0f, 3.0f);
    // Mostly generated vertices; raw bits from the input when it has them to spare.
    for (size_t i = 0; i < n; ++i)
        buffer[i] = expected[i] = ((form & 2) && in.Remaining() >= 4) ? in.Float() : spread(rng);
    const bool nullBuffer = (form & 1) != 0;
    Process(nullBuffer ? nullptr : buffer.get(), count, runControl);
    if (nullBuffer) return;
    if (runControl >= 0) reference::Deform(expected.get(), count, shadow.box, shadow.Parameters());
    if (!fuzz::SameBits(buffer.get(), expected.get(), n)) fuzz::Fail("Process differs from the serial model");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!btt::LoadModule()) fuzz::Fail("load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Shadow shadow;
    SetBound(-1, -1, -1, 1, 1, 1);
    for (int32_t i = 0; i < btt::kSlotCount; ++i)
        SetParameter3f(i, shadow.slots[i][0], shadow.slots[i][1], shadow.slots[i][2]);

    fuzz::InputReader in(data, size);
    for (int call = 0; call < 64 && !in.Empty(); ++call) {
        switch (in.Byte() % 9) {
            case 0:
                CheckText(btt::kParameterDescriptionHeader, 609, true, in);
                break;
            case 1:
                CheckText(btt::kGpuShaderName, 6, false, in);
                break;
            case 2:
                GetProperties();
                break;
            case 3:
                InstanceSetup();
                break;
            case 4:
                InstanceSetdown();
                break;
            case 5: {
                reference::Box& b = shadow.box;
                b.minX = in.Float();
                b.minY = in.Float();
                b.minZ = in.Float();
                b.maxX = in.Float();
                b.maxY = in.Float();
                b.maxZ = in.Float();
                SetBound(b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ);
                break;
            }
            case 6: {
                const int32_t index = DecodeIndex(in.Int());
                const float value = in.Float();
                const bool valid = index >= 0 && index < btt::kSlotCount;
                if (SetParameter1f(index, value) != valid) fuzz::Fail("SetParameter1f result");
                if (valid) shadow.slots[index][0] = value;
                break;
            }
            case 7: {
                const int32_t index = DecodeIndex(in.Int());
                const float x = in.Float(), y = in.Float(), z = in.Float();
                const bool valid = index >= 0 && index < btt::kSlotCount;
                if (SetParameter3f(index, x, y, z) != valid) fuzz::Fail("SetParameter3f result");
                if (valid) {
                    shadow.slots[index][0] = x;
                    if (btt::IsPointSlot(index)) {
                        shadow.slots[index][1] = y;
                        shadow.slots[index][2] = z;
                    }
                }
                break;
            }
            default:
                CheckProcess(shadow, in);
                break;
        }
    }
    return 0;
}
