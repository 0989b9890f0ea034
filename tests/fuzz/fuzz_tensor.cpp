// Tensor descriptions (six decimal texts) into the framework's simple tensor, and shapes into
// FaceAICommonUtils::CreateTensor. An accepted tensor's byte size must equal its shape's element
// count times the element size, computed without overflow.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "platform/ai_framework/ai_framework.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Wide = unsigned __int128;

// Legitimate tensors above this size are not allocated by the harness (it would only measure
// the allocator); wrapped and overflowing sizes are always tried.
constexpr Wide kMaxAllocated = Wide{64} << 20;
constexpr Wide kUint32Max = 0xFFFFFFFFu;

Wide ExactBytes(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t elementSize) {
    return Wide{n} * c * h * w * elementSize;
}

std::string Decimal(Wide v) {
    if (v == 0) {
        return "0";
    }
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

// Digits only, at most 39 of them: its value; otherwise the text is not a plain number.
bool PlainNumber(const std::string& s, Wide& v) {
    if (s.empty() || s.size() > 38) {
        return false;
    }
    v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    return true;
}

std::string Field(tarvik_fuzz::Reader& in) {
    switch (in.U8() % 5) {
        case 0:
            return std::to_string(in.U32());
        case 1:
            return std::to_string(in.U8());
        case 2:
            return Decimal((Wide{in.U32()} << 32) | in.U32());
        case 3:
            return in.Bytes(in.U8() % 12);
        default:
            return "0" + std::to_string(in.U16());
    }
}

void FuzzDescription(tarvik_fuzz::Reader& in) {
    ovra::AITensorDescription d;
    d.dataType = Field(in);
    d.n = Field(in);
    d.c = Field(in);
    d.h = Field(in);
    d.w = Field(in);
    Wide n = 0, c = 0, h = 0, w = 0, type = 0;
    const bool plain = PlainNumber(d.n, n) && PlainNumber(d.c, c) && PlainNumber(d.h, h) && PlainNumber(d.w, w) &&
                       PlainNumber(d.dataType, type);
    const uint8_t sizeKind = in.U8() % 4;
    if (plain && sizeKind != 0 && type <= 4) {
        // The true size, or the size as 64-bit or 32-bit arithmetic would wrap it.
        Wide exact = n * c * h * w * ovra::AIDataTypeSize(static_cast<int32_t>(type));
        if (sizeKind == 2) {
            exact &= ~Wide{0} >> 64;
        } else if (sizeKind == 3) {
            exact &= kUint32Max;
        }
        d.size = Decimal(exact);
    } else {
        d.size = Field(in);
    }
    Wide size = 0;
    if (PlainNumber(d.size, size) && size > kMaxAllocated && size <= kUint32Max) {
        return;
    }
    ovra::AISimpleTensor tensor;
    if (!tensor.Init(d)) {
        TARVIK_FUZZ_CHECK(tensor.GetBuffer() == nullptr && tensor.GetSize() == 0, "a refused tensor holds memory");
        return;
    }
    const ovra::AITensorShape& shape = tensor.GetShape();
    const uint32_t elementSize = ovra::AIDataTypeSize(shape.dataType);
    const Wide exact = ExactBytes(shape.n, shape.c, shape.h, shape.w, elementSize);
    TARVIK_FUZZ_CHECK(shape.valid && elementSize != 0 && tensor.GetBuffer() != nullptr, "accepted without a buffer");
    TARVIK_FUZZ_CHECK(exact == tensor.GetSize() && shape.byteSize == tensor.GetSize(),
                      "\"%s\" bytes accepted for %ux%ux%ux%u of type %d (%s bytes)", d.size.c_str(), shape.n, shape.c,
                      shape.h, shape.w, shape.dataType, Decimal(exact).c_str());
    static_cast<volatile uint8_t*>(tensor.GetBuffer())[tensor.GetSize() - 1] = 1;
}

void FuzzCreateTensor(tarvik_fuzz::Reader& in) {
    ovra::TensorDimension dim;
    dim.n = in.U32();
    dim.c = in.U32();
    dim.h = in.U32();
    dim.w = in.U32();
    dim.dataType = static_cast<int8_t>(in.U8());
    const uint8_t fill = in.U8();
    uint32_t elementSize = 0;
    const bool known = ovra::FaceAICommonUtils::GetDataTypeSize(dim.dataType, elementSize);
    const Wide exact = ExactBytes(dim.n, dim.c, dim.h, dim.w, elementSize);
    if (known && exact > kMaxAllocated && exact <= kUint32Max) {
        return;
    }
    std::shared_ptr<ovra::IAITensor> tensor;
    if (ovra::FaceAICommonUtils::CreateTensor(dim, tensor, fill) != 0) {
        return;
    }
    const auto simple = std::static_pointer_cast<ovra::AISimpleTensor>(tensor);
    TARVIK_FUZZ_CHECK(known && exact != 0 && exact <= kUint32Max && simple->GetSize() == exact,
                      "%ux%ux%ux%u of type %d accepted as %u bytes (%s bytes)", dim.n, dim.c, dim.h, dim.w,
                      dim.dataType, simple->GetSize(), Decimal(exact).c_str());
    const auto* bytes = static_cast<const uint8_t*>(simple->GetBuffer());
    TARVIK_FUZZ_CHECK(bytes[0] == fill && bytes[simple->GetSize() - 1] == fill, "the tensor is not filled");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    if (in.U8() % 2 == 0) {
        FuzzCreateTensor(in);
    } else {
        FuzzDescription(in);
    }
    return 0;
}
