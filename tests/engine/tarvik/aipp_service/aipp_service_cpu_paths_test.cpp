// Every kernel path of the CPU resamplers gives the scalar reference's output, byte for byte (floats
// bit for bit), on random frames of awkward sizes, for both services, every turn and the border.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.h"
#include "engine/tarvik/common/kernel_paths_internal.h"
#include "tests/support/aipp_test_util.h"

namespace {

using ovra::EngineAippParam;
using tarvik_test::MakeFrame;
using tarvik_test::MakeParam;
using tarvik_test::RandomBytes;
using tarvik_test::Simple;

struct PathCase {
    uint32_t frameW;
    uint32_t frameH;
    uint32_t stride;
    uint32_t cropX;
    uint32_t cropY;
    uint32_t inW;
    uint32_t inH;
    uint32_t outW;
    uint32_t outH;
};

std::string Name(const testing::TestParamInfo<PathCase>& info) {
    const PathCase& c = info.param;
    return std::to_string(c.frameW) + "x" + std::to_string(c.frameH) + "s" + std::to_string(c.stride) + "_" +
           std::to_string(c.inW) + "x" + std::to_string(c.inH) + "to" + std::to_string(c.outW) + "x" +
           std::to_string(c.outH);
}

class CpuPathTest : public testing::TestWithParam<PathCase> {
protected:
    void TearDown() override { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }
};

std::vector<uint8_t> RunService(bool uint8, const ovra::AIImageInfo& image, const EngineAippParam& param,
                                uint32_t mask) {
    ovra::TKSetKernelPathMask(mask);
    std::unique_ptr<ovra::TKAippServiceCPU> service;
    if (uint8) {
        service = std::make_unique<ovra::TKAippServiceCPUUINT8>();
    } else {
        service = std::make_unique<ovra::TKAippServiceCPU>();
    }
    std::vector<EngineAippParam> params{param};
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    if (service->Process(image, ovra::Options(), params, inputs) != 0 || inputs.size() != 1) {
        return {};
    }
    const auto* t = Simple(inputs[0]);
    const auto* p = static_cast<const uint8_t*>(t->GetBuffer());
    return std::vector<uint8_t>(p, p + t->GetSize());
}

TEST_P(CpuPathTest, EveryPathMatchesTheReference) {
    const PathCase& c = GetParam();
    // The frame's buffer ends right after its last pixel, so any read past it shows under ASan.
    const size_t bytes = (static_cast<size_t>(c.frameH) - 1) * c.stride * 3 + static_cast<size_t>(c.frameW) * 3;
    const ovra::AIImageInfo image =
        MakeFrame(RandomBytes(bytes, c.frameW * 131 + c.frameH), static_cast<float>(c.frameW),
                  static_cast<float>(c.frameH), static_cast<float>(c.stride));
    const uint32_t available = ovra::TKKernelPathsAvailable();
    std::vector<uint32_t> masks{ovra::TK_KERNEL_NEON, ovra::TK_KERNEL_SSE41, available};
    std::mt19937 rng(c.outW * 7 + c.outH);
    const uint16_t halves[] = {0x3C00, 0x2E66, 0xBC00, 0x3555, 0x1C04, 0x4A00};
    for (bool uint8 : {false, true}) {
        for (uint8_t rot = 0; rot < 4; ++rot) {
            for (bool padded : {false, true}) {
                if (!padded && (rot == 1 || rot == 3) && c.outW != c.outH) {
                    continue;  // an unpadded turn needs a square output
                }
                EngineAippParam p = MakeParam(c.cropX, c.cropY, c.inW, c.inH, c.outW, c.outH);
                p.rotate.rotateParam = rot;
                p.imageFormat = (rng() & 1) ? ovra::TK_IMAGE_RGB888 : 7;  // keeps off the direct path
                if (padded) {
                    p.padding = {static_cast<uint32_t>(rng() % 4), static_cast<uint32_t>(rng() % 4),
                                 static_cast<uint32_t>(rng() % 4), static_cast<uint32_t>(rng() % 4), true};
                }
                p.mean = {static_cast<uint16_t>(rng() % 256), static_cast<uint16_t>(rng() % 256),
                          static_cast<uint16_t>(rng() % 256), 0, true};
                p.var = {halves[rng() % 6], halves[rng() % 6], halves[rng() % 6], 0x3C00, true};
                const std::vector<uint8_t> reference = RunService(uint8, image, p, ovra::TK_KERNEL_SCALAR);
                ASSERT_FALSE(reference.empty());
                for (uint32_t mask : masks) {
                    if ((mask & available) == 0) {
                        continue;
                    }
                    SCOPED_TRACE("uint8 " + std::to_string(uint8) + " rot " + std::to_string(rot) + " padded " +
                                 std::to_string(padded) + " mask " + std::to_string(mask));
                    const std::vector<uint8_t> got = RunService(uint8, image, p, mask);
                    ASSERT_EQ(got.size(), reference.size());
                    for (size_t i = 0; i < got.size(); ++i) {
                        ASSERT_EQ(int{got[i]}, int{reference[i]}) << "byte " << i;
                    }
                }
            }
        }
    }
}

// The NEON nearest row on column maps a resize never makes: offsets of the row's first pixel (it has
// no byte before it) at the start, in the middle, in runs and at the end of blocks of eight, in any
// order, from a row that ends right after its last pixel. Floats bit for bit.
TEST(NearestRowTest, NeonMatchesReferenceWhereverTheFirstPixelIsNamed) {
    constexpr uint32_t kPixels = 40;
    const std::vector<uint8_t> row = RandomBytes(kPixels * 3, 77);
    const ovra::TKNormParam norm{{-0.5f, -1.25f, 0.0078125f}, {0.0f, 127.5f, 255.0f}};  // -0 where x is 0
    std::mt19937 rng(5);
    for (uint32_t trial = 0; trial < 64; ++trial) {
        const uint32_t n = 1 + rng() % 60;
        std::vector<uint32_t> cols(n);
        for (uint32_t j = 0; j < n; ++j) {
            // About one in five names the first pixel; the rest anywhere, the last pixel included.
            cols[j] = rng() % 5 == 0 ? 0 : 3 * (rng() % kPixels);
        }
        std::vector<float> expected(3 * n);
        std::vector<float> got(3 * n, -7.0f);
        ovra::TKNearestRowF32_C(row.data(), cols.data(), n, norm, expected.data());
        ovra::TKNearestRowF32_NEON(row.data(), cols.data(), n, norm, got.data());
        ASSERT_EQ(std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)), 0) << "trial " << trial;
    }
}

// `bytes` bytes that end right before a page that cannot be read: a kernel reading one byte past
// them stops the test.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes + page - 1) / page * page + page;
        void* map = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return;
        }
        base_ = static_cast<uint8_t*>(map);
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
            munmap(base_, span_);
            base_ = nullptr;
            return;
        }
        data_ = base_ + span_ - page - bytes;
    }
    ~GuardedBytes() {
        if (base_ != nullptr) {
            munmap(base_, span_);
        }
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0;
};

// The NEON nearest row at lengths on both sides of its block edges, from a source row and a column
// map that each end right before an unreadable page, the row's first and last pixels named among
// the others. Floats bit for bit.
TEST(NearestRowTest, NeonReadsNothingPastTheRowOrItsOffsets) {
    constexpr uint32_t kPixels = 37;
    const std::vector<uint8_t> bytes = RandomBytes(kPixels * 3, 91);
    GuardedBytes row(bytes.size());
    ASSERT_NE(row.data(), nullptr);
    std::memcpy(row.data(), bytes.data(), bytes.size());
    const ovra::TKNormParam norm{{0.017f, -2.0f, 1.0f}, {103.94f, 116.78f, 0.0f}};
    std::mt19937 rng(13);
    for (uint32_t n : {7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 64u, 65u}) {
        GuardedBytes ofs(n * sizeof(uint32_t));
        ASSERT_NE(ofs.data(), nullptr);
        uint32_t* cols = reinterpret_cast<uint32_t*>(ofs.data());
        for (uint32_t j = 0; j < n; ++j) {
            cols[j] = j % 7 == 3 ? 3 * (kPixels - 1) : j % 5 == 0 ? 0 : 3 * (rng() % kPixels);
        }
        std::vector<float> expected(3 * n);
        std::vector<float> got(3 * n, -7.0f);
        ovra::TKNearestRowF32_C(row.data(), cols, n, norm, expected.data());
        ovra::TKNearestRowF32_NEON(row.data(), cols, n, norm, got.data());
        ASSERT_EQ(std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)), 0) << "n " << n;
    }
}

// Nearest (no side grows) and bilinear (a side grows) jobs on one-pixel, odd, non-multiple-of-16
// and padded-stride frames, with crops reaching the frame's last row and column.
INSTANTIATE_TEST_SUITE_P(
    AwkwardSizes, CpuPathTest,
    testing::Values(PathCase{1, 1, 1, 0, 0, 1, 1, 1, 1}, PathCase{3, 1, 3, 0, 0, 3, 1, 2, 1},
                    PathCase{17, 5, 17, 0, 0, 17, 5, 17, 5}, PathCase{17, 5, 17, 0, 0, 17, 5, 9, 5},
                    PathCase{31, 7, 40, 2, 1, 29, 6, 13, 13}, PathCase{64, 9, 64, 0, 0, 64, 9, 21, 9},
                    PathCase{333, 9, 350, 0, 0, 333, 9, 111, 3}, PathCase{333, 9, 350, 100, 3, 233, 6, 233, 6},
                    PathCase{2, 2, 2, 0, 0, 2, 2, 5, 3}, PathCase{17, 5, 19, 0, 0, 17, 5, 37, 11},
                    PathCase{31, 7, 40, 3, 2, 9, 5, 31, 31}, PathCase{64, 9, 64, 0, 0, 64, 9, 64, 17},
                    PathCase{100, 4, 128, 50, 1, 50, 3, 257, 7}),
    Name);

}  // namespace
