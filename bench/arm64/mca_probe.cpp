// Runs one arm64 kernel (ours or libyuv's row) over a small frame, for counting the instructions it
// executes under qemu. Prints "ADDR <hex>" (where the kernel was loaded), "UNITS <n>" (the output units
// written), "CALLS <n>" (the calls that wrote them) and, for a tiled kernel, "OUTER <n>" (its rows of
// tiles a call); mca.py --validate reads them and the qemu log. "epnp8", "nms_face50", "decode_det",
// "smooth3" and their "_setup" twins count whole operations.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "algorithm/face_utils/face_nn_common_utils.h"
#include "algorithm/image_utils/image_kernels_internal.h"
#include "engine/detection/object_detection/yolox_post_processor.h"
#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/face_angle/epnp.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_kernels_internal.h"
#include "engine/tarvik/face_smooth_service.h"

extern "C" {
struct YuvConstants;
extern const YuvConstants kYuvI601Constants;
void NV12ToRGB24Row_NEON(const uint8_t* y, const uint8_t* uv, uint8_t* dst, const YuvConstants* k, int width);
void RGB24ToARGBRow_NEON(const uint8_t* src, uint8_t* dst, int width);
void TransposeWx8_NEON(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width);
void MirrorRow_NEON(const uint8_t* src, uint8_t* dst, int width);
void RGB24MirrorRow_NEON(const uint8_t* src, uint8_t* dst, int width);
void ScaleARGBCols_NEON(uint8_t* dst, const uint8_t* src, int dstWidth, int x, int dx);
void TransposeUVWx8_NEON(const uint8_t* src, int srcStride, uint8_t* dstA, int dstStrideA, uint8_t* dstB,
                         int dstStrideB, int width);
void MirrorUVRow_NEON(const uint8_t* src, uint8_t* dst, int width);
void InterpolateRow_NEON(uint8_t* dst, const uint8_t* src, ptrdiff_t srcStride, int width, int fraction);
void ScaleARGBFilterCols_NEON(uint8_t* dst, const uint8_t* src, int dstWidth, int x, int dx);
void ScaleFilterCols_NEON(uint8_t* dst, const uint8_t* src, int dstWidth, int x, int dx);
void ByteToFloatRow_NEON(const uint8_t* src, float* dst, float scale, int width);
void InterpolateRow_C(uint8_t* dst, const uint8_t* src, ptrdiff_t srcStride, int width, int fraction);
void ScaleFilterCols_C(uint8_t* dst, const uint8_t* src, int dstWidth, int x, int dx);
}

namespace {

constexpr int kW = 640;
constexpr int kH = 64;

void Print(const void* fn, long units, long calls) {
    std::printf("ADDR %lx\nUNITS %ld\nCALLS %ld\n", reinterpret_cast<unsigned long>(fn), units, calls);
}

// Passes a call of the loop around the kernel's main loop (rows of tiles), when it has one.
void Outer(long passes) { std::printf("OUTER %ld\n", passes); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mca_probe KERNEL\n");
        return 2;
    }
    namespace ik = ovra::image_kernels;
    const char* k = argv[1];
    std::vector<uint8_t> src(static_cast<size_t>(kW) * kH * 4, 0);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    std::vector<uint8_t> dst(static_cast<size_t>(kW) * kH * 12 + 64, 0);
    std::vector<uint32_t> cols(kW);
    std::vector<uint16_t> weights(2 * kW);
    for (int j = 0; j < kW; ++j) {
        cols[j] = static_cast<uint32_t>(3 * ((j * 5) / 2));  // a reduction by 2.5
        weights[2 * j] = static_cast<uint16_t>(j * 7 % 2049);
        weights[2 * j + 1] = static_cast<uint16_t>(2048 - weights[2 * j]);
    }
    const ovra::TKNormParam norm{{0.5f, 0.25f, 0.125f}, {1.0f, 2.0f, 3.0f}};
    if (std::strcmp(k, "nv12_bgr") == 0) {
        Print(reinterpret_cast<const void*>(&ik::Nv12ToBgrBlocksNeon), static_cast<long>(kW) * kH, kH / 2);
        for (int r = 0; r < kH; r += 2) {
            ik::Nv12ToBgrBlocksNeon(&src[r * kW], &src[(r + 1) * kW], &src[(kH + r / 2) * kW], &dst[r * kW * 3],
                                    &dst[(r + 1) * kW * 3], kW / 16);
        }
    } else if (std::strcmp(k, "NV12ToRGB24Row_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&NV12ToRGB24Row_NEON), static_cast<long>(kW) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            NV12ToRGB24Row_NEON(&src[r * kW], &src[(kH + r / 2) * kW], &dst[r * kW * 3], &kYuvI601Constants, kW);
        }
    } else if (std::strcmp(k, "bgr_xbgr") == 0) {
        Print(reinterpret_cast<const void*>(&ik::BgrToXbgrNeon), static_cast<long>(kW) * kH, 1);
        ik::BgrToXbgrNeon(src.data(), dst.data(), static_cast<size_t>(kW) * kH);
    } else if (std::strcmp(k, "RGB24ToARGBRow_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&RGB24ToARGBRow_NEON), static_cast<long>(kW) * kH, 1);
        RGB24ToARGBRow_NEON(src.data(), dst.data(), kW * kH);
    } else if (std::strcmp(k, "transpose1") == 0) {
        // Bands of 64 columns, as the rotation calls it.
        Print(reinterpret_cast<const void*>(&ik::Transpose1Neon), static_cast<long>(kW) * kH, kW / 64);
        Outer(kH / 8);
        for (int c = 0; c < kW; c += 64) {
            ik::Transpose1Neon(&src[c], kW, &dst[c * kH], kH, 64, kH);
        }
    } else if (std::strcmp(k, "TransposeWx8_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&TransposeWx8_NEON), static_cast<long>(kW) * kH, kH / 8);
        for (int r = 0; r < kH; r += 8) {
            TransposeWx8_NEON(&src[r * kW], kW, &dst[r], kH, kW);
        }
    } else if (std::strcmp(k, "transpose2") == 0) {
        Print(reinterpret_cast<const void*>(&ik::Transpose2Neon), static_cast<long>(kW / 2) * kH, kW / 128);
        Outer(kH / 8);
        for (int c = 0; c < kW / 2; c += 64) {
            ik::Transpose2Neon(&src[2 * c], kW, &dst[c * 2 * kH], 2 * kH, 64, kH);
        }
    } else if (std::strcmp(k, "TransposeUVWx8_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&TransposeUVWx8_NEON), static_cast<long>(kW / 2) * kH, kH / 8);
        for (int r = 0; r < kH; r += 8) {
            TransposeUVWx8_NEON(&src[r * kW], kW, &dst[r], kH, &dst[kW * kH + r], kH, kW / 2);
        }
    } else if (std::strcmp(k, "transpose3") == 0) {
        // Blocks of 128 x 64 pixels.
        Print(reinterpret_cast<const void*>(&ik::Transpose3Neon), static_cast<long>(kW) * kH, kW / 128);
        Outer(kH / 8);
        for (int c = 0; c < kW; c += 128) {
            ik::Transpose3Neon(&src[3 * c], 3 * kW, &dst[c * 3 * kH], 3 * kH, 128, kH);
        }
    } else if (std::strcmp(k, "reverse2") == 0) {
        Print(reinterpret_cast<const void*>(&ik::ReverseRow2Neon), static_cast<long>(kW / 2) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ik::ReverseRow2Neon(&src[r * kW], &dst[r * kW], kW / 2);
        }
    } else if (std::strcmp(k, "MirrorUVRow_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&MirrorUVRow_NEON), static_cast<long>(kW / 2) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            MirrorUVRow_NEON(&src[r * kW], &dst[r * kW], kW / 2);
        }
    } else if (std::strcmp(k, "InterpolateRow_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&InterpolateRow_NEON), static_cast<long>(kW) * (kH - 1), kH - 1);
        for (int r = 0; r + 1 < kH; ++r) {
            InterpolateRow_NEON(&dst[r * kW], &src[r * kW], kW, kW, 77);
        }
    } else if (std::strcmp(k, "InterpolateRow_C") == 0) {
        Print(reinterpret_cast<const void*>(&InterpolateRow_C), static_cast<long>(kW) * (kH - 1), kH - 1);
        for (int r = 0; r + 1 < kH; ++r) {
            InterpolateRow_C(&dst[r * kW], &src[r * kW], kW, kW, 77);
        }
    } else if (std::strcmp(k, "reverse1") == 0) {
        Print(reinterpret_cast<const void*>(&ik::ReverseRow1Neon), static_cast<long>(kW) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ik::ReverseRow1Neon(&src[r * kW], &dst[r * kW], kW);
        }
    } else if (std::strcmp(k, "MirrorRow_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&MirrorRow_NEON), static_cast<long>(kW) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            MirrorRow_NEON(&src[r * kW], &dst[r * kW], kW);
        }
    } else if (std::strcmp(k, "reverse3") == 0) {
        Print(reinterpret_cast<const void*>(&ik::ReverseRow3Neon), static_cast<long>(kW) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ik::ReverseRow3Neon(&src[r * kW * 3], &dst[r * kW * 3], kW);
        }
    } else if (std::strcmp(k, "RGB24MirrorRow_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&RGB24MirrorRow_NEON), static_cast<long>(kW) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            RGB24MirrorRow_NEON(&src[r * kW * 3], &dst[r * kW * 3], kW);
        }
    } else if (std::strcmp(k, "nearest_u8") == 0) {
        Print(reinterpret_cast<const void*>(&ovra::TKNearestRowU8_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ovra::TKNearestRowU8_NEON(&src[r * kW * 3], cols.data(), kW / 4, false, &dst[r * kW * 3]);
        }
    } else if (std::strcmp(k, "nearest_f32") == 0) {
        Print(reinterpret_cast<const void*>(&ovra::TKNearestRowF32_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ovra::TKNearestRowF32_NEON(&src[r * kW * 3], cols.data(), kW / 4, norm,
                                       reinterpret_cast<float*>(dst.data()) + r * kW / 4 * 3);
        }
    } else if (std::strcmp(k, "bilinear_u8") == 0) {
        Print(reinterpret_cast<const void*>(&ovra::TKBilinearRowU8_NEON), static_cast<long>(kW / 4) * (kH - 1), kH - 1);
        for (int r = 0; r + 1 < kH; ++r) {
            ovra::TKBilinearRowU8_NEON(&src[r * kW * 3], &src[(r + 1) * kW * 3], cols.data(), weights.data(), kW / 4,
                                       1000, 1048, r % 2 == 1, &dst[r * kW * 3]);
        }
    } else if (std::strcmp(k, "bilinear_f32") == 0) {
        Print(reinterpret_cast<const void*>(&ovra::TKBilinearRowF32_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r + 1 < kH; ++r) {
            ovra::TKBilinearRowF32_NEON(&src[r * kW * 3], &src[(r + 1) * kW * 3], cols.data(), weights.data(), kW / 4,
                                        1000, 1048, norm, reinterpret_cast<float*>(dst.data()) + r * kW / 4 * 3);
        }
        ovra::TKBilinearRowF32_NEON(src.data(), src.data() + kW * 3, cols.data(), weights.data(), kW / 4, 1000, 1048,
                                    norm, reinterpret_cast<float*>(dst.data()));
    } else if (std::strcmp(k, "bilinear_cols") == 0) {
        std::vector<uint32_t> h(ovra::TKBilinearColsSize(kW / 4));
        Print(reinterpret_cast<const void*>(&ovra::TKBilinearCols_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ovra::TKBilinearCols_NEON(&src[r * kW * 3], cols.data(), weights.data(), kW / 4, h.data());
            dst[r] = static_cast<uint8_t>(h[r]);
        }
    } else if (std::strcmp(k, "bilinear_rows_u8") == 0 || std::strcmp(k, "bilinear_rows_f32") == 0) {
        std::vector<uint32_t> h(ovra::TKBilinearColsSize(kW) + 12);
        for (size_t i = 0; i < h.size(); ++i) {
            h[i] = static_cast<uint32_t>(src[i % src.size()]) * 2048u;
        }
        const bool u8 = k[14] == 'u';
        Print(u8 ? reinterpret_cast<const void*>(&ovra::TKBilinearRowsU8_NEON)
                 : reinterpret_cast<const void*>(&ovra::TKBilinearRowsF32_NEON),
              static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            if (u8) {
                ovra::TKBilinearRowsU8_NEON(h.data(), h.data() + 12, kW / 4, 1000, 1048, r % 2 == 1, &dst[r * kW * 3]);
            } else {
                ovra::TKBilinearRowsF32_NEON(h.data(), h.data() + 12, kW / 4, 1000, 1048, norm,
                                             reinterpret_cast<float*>(dst.data()) + r * kW / 4 * 3);
            }
        }
    } else if (std::strcmp(k, "ScaleARGBCols_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&ScaleARGBCols_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ScaleARGBCols_NEON(&dst[r * kW], &src[r * kW * 4], kW / 4, 0, 0x28000);
        }
    } else if (std::strcmp(k, "ScaleARGBFilterCols_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&ScaleARGBFilterCols_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ScaleARGBFilterCols_NEON(&dst[r * kW], &src[r * kW * 4], kW / 4, 0, 0x28000);
        }
    } else if (std::strcmp(k, "ScaleFilterCols_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&ScaleFilterCols_NEON), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ScaleFilterCols_NEON(&dst[r * kW], &src[r * kW], kW / 4, 0, 0x28000);
        }
    } else if (std::strcmp(k, "ScaleFilterCols_C") == 0) {
        Print(reinterpret_cast<const void*>(&ScaleFilterCols_C), static_cast<long>(kW / 4) * kH, kH);
        for (int r = 0; r < kH; ++r) {
            ScaleFilterCols_C(&dst[r * kW], &src[r * kW], kW / 4, 0, 0x28000);
        }
    } else if (std::strcmp(k, "ByteToFloatRow_NEON") == 0) {
        Print(reinterpret_cast<const void*>(&ByteToFloatRow_NEON), static_cast<long>(kW) * kH, 1);
        ByteToFloatRow_NEON(src.data(), reinterpret_cast<float*>(dst.data()), 0.5f, kW * kH);
    } else if (std::strncmp(k, "trk_luma_bilinear", 17) == 0) {
        // The tracker's patch: 24 rows of 24 outputs up-sampled from 20 columns; the NEON twin, or
        // with "_scalar" the reference row.
        std::vector<int32_t> cols(24);
        std::vector<uint16_t> wx(24);
        for (int j = 0; j < 24; ++j) {
            cols[j] = j * 20 / 24;
            wx[j] = static_cast<uint16_t>(j * 77 % 2048);
        }
        const ovra::TrkBilinearRowFn row =
            std::strcmp(k + 17, "_scalar") == 0 ? &ovra::TrkBilinearRow_C : &ovra::TrkBilinearRow_NEON;
        Print(reinterpret_cast<const void*>(row), 24L * 24, 24);
        for (int r = 0; r < 24; ++r) {
            row(&src[r * kW], &src[(r + 1) * kW], cols.data(), wx.data(), 24, r * 85, &dst[r * 24]);
        }
    } else if (std::strcmp(k, "trk_luma_nearest") == 0) {
        // The tracker's patch: 24 rows of 24 outputs sampled from a 500-pixel search window.
        std::vector<int32_t> c(24);
        for (int j = 0; j < 24; ++j) {
            c[j] = j * 500 / 24;
        }
        Print(reinterpret_cast<const void*>(&ovra::TrkNearestRow_NEON), 24L * 24, 24);
        for (int r = 0; r < 24; ++r) {
            ovra::TrkNearestRow_NEON(&src[r * kW], c.data(), 24, &dst[r * 24]);
        }
    } else if (std::strcmp(k, "trk_features_stats") == 0) {
        uint32_t sum = 0;
        uint8_t lo = 0, hi = 0;
        Print(reinterpret_cast<const void*>(&ovra::TrkPatchStats_NEON), static_cast<long>(kW) * kH, 1);
        ovra::TrkPatchStats_NEON(src.data(), kW * kH, &sum, &lo, &hi);
        dst[0] = static_cast<uint8_t>(sum + lo + hi);
    } else if (std::strcmp(k, "trk_features_norm") == 0 || std::strcmp(k, "trk_kernel_exp") == 0 ||
               std::strcmp(k, "trk_mulspectrums") == 0) {
        const int n = 4096;
        std::vector<float> a(2 * n), b(2 * n), out(2 * n);
        for (int i = 0; i < 2 * n; ++i) {
            a[i] = static_cast<float>(src[i]) * 3.0f - 100.0f;
            b[i] = static_cast<float>(src[i + 1]) * 0.01f;
        }
        if (k[4] == 'f') {
            Print(reinterpret_cast<const void*>(&ovra::TrkPatchFeatures_NEON), n, 1);
            a[0] = ovra::TrkPatchFeatures_NEON(src.data(), b.data(), n, 117.0f, 0.01f, out.data());
        } else if (k[4] == 'k') {
            Print(reinterpret_cast<const void*>(&ovra::TrkGaussianKernel_NEON), n, 1);
            ovra::TrkGaussianKernel_NEON(a.data(), n, 300.0f, 576.0f, 0.36f, out.data());
        } else {
            Print(reinterpret_cast<const void*>(&ovra::ZRSpectrumMul_NEON), n, 1);
            ovra::ZRSpectrumMul_NEON(a.data(), b.data(), out.data(), n, true);
        }
        dst[0] = static_cast<uint8_t>(out[5] + a[0]);
    } else if (std::strncmp(k, "epnp8", 5) == 0) {
        // One solve of the 8-point face model, as the face angle engine runs it per face ("epnp8");
        // "epnp8_setup" does everything but the solve, so the difference of the two is the solve.
        const double model[8][3] = {{0, -210, 100},   {0, 0, 0},        {-270, -200, 125}, {-100, -200, 125},
                                    {100, -200, 125}, {270, -200, 125}, {-125, 150, 125},  {125, 150, 125}};
        const double a = 0.35, ca = std::cos(a), sa = std::sin(a);
        ovra::Epnp epnp(8);
        if (epnp.Init() != 0) {
            return 1;
        }
        epnp.SetInternalParameters(320.0, 240.0, 640.0, 640.0);
        epnp.ResetCorrespondences();
        for (const auto& p : model) {
            const double x = ca * p[0] + sa * p[2] + 20.0, y = p[1] - 15.0, z = -sa * p[0] + ca * p[2] + 2500.0;
            epnp.AddCorrespondence(p[0], p[1], p[2], 320.0 + 640.0 * x / z, 240.0 + 640.0 * y / z);
        }
        Print(nullptr, 1, 1);
        if (k[5] == '\0') {
            double r[3][3];
            double t[3];
            dst[0] = static_cast<uint8_t>(epnp.ComputePose(r, t, 3) > 1e9 ? 0x7F : 0);
        }
    } else if (std::strncmp(k, "nms_face50", 10) == 0) {
        // The face-box NMS of one detection frame with 50 candidates; "nms_face50_setup" without it.
        std::vector<ovra::TKFaceBBox> boxes;
        for (int i = 0; i < 50; ++i) {
            const float l = static_cast<float>(src[i] * 3), t = static_cast<float>(src[i + 50] * 2);
            const float side = 40.0f + static_cast<float>(src[i + 100] % 64);
            boxes.push_back(
                ovra::TKFaceBBox{0.3f + static_cast<float>(src[i + 150]) / 400.0f, l, t, l + side, t + side, i});
        }
        Print(nullptr, 1, 1);
        if (k[10] == '\0') {
            ovra::FaceNNCommonUtils::NMS(0.4f, 50, boxes);
        }
        dst[0] = static_cast<uint8_t>(boxes.size() == 77 ? 0x7F : 0);
    } else if (std::strncmp(k, "smooth3", 7) == 0) {
        // The smoothing of one frame with 3 faces whose histories are 8 frames old: boxes (matching
        // and smoothing), landmark points, attributes and angles, and the end-of-frame update;
        // "smooth3_setup" runs the 8 frames before it and builds the last frame's inputs.
        ovra::FaceSmoothService smooth;
        if (smooth.Init() != 0) {
            return 1;
        }
        ovra::AIImageInfo image;
        image.width = 1920.0f;
        image.height = 1080.0f;
        image.stride = 1920.0f;
        const bool last = k[7] == '\0';
        for (int f = 0; f < 9; ++f) {
            std::vector<ovra::TKFaceBBox> faces;
            std::vector<ovra::TKFacePoints> points(3);
            std::vector<ovra::TKFaceAttr> attrs(3);
            std::vector<ovra::TKFaceEulerAngle> angles(3);
            for (int i = 0; i < 3; ++i) {
                const float l = 300.0f + 500.0f * static_cast<float>(i) + static_cast<float>(f % 3);
                const float t = 400.0f + static_cast<float>((f + i) % 4);
                faces.push_back(ovra::TKFaceBBox{0.9f, l, t, l + 200.0f, t + 200.0f, -1});
                points[i].pointNum = 106;
                for (int p = 0; p < 106; ++p) {
                    points[i].x[p] = l + static_cast<float>((p * 37 + f) % 200);
                    points[i].y[p] = t + static_cast<float>((p * 53 + f) % 200);
                    points[i].score[p] = 0.9f;
                }
                attrs[i].age = 30.0f + static_cast<float>(f);
                attrs[i].gender[0] = 0.8f;
                attrs[i].gender[1] = 0.2f;
                angles[i] = ovra::TKFaceEulerAngle{5.0f + static_cast<float>(f), -3.0f, 1.0f};
            }
            if (f == 8 && !last) {
                break;
            }
            std::vector<bool> highIou(faces.size());
            smooth.IsImageSizeChanged(image);
            if (smooth.MatchHistoryInfos(faces, highIou, false) != 0 ||
                smooth.SmoothingFaceBbox(image, true, faces) != 0 || smooth.SmoothingFacePoints(faces, points) != 0 ||
                smooth.SmoothingFaceAttr(true, faces, attrs) != 0 ||
                smooth.SmoothingFaceAngle(true, faces, angles) != 0 || smooth.UpdateHistoryInfos() != 0) {
                return 1;
            }
            dst[f] = static_cast<uint8_t>(points[0].x[5] + angles[2].yaw + attrs[1].age);
        }
        Print(nullptr, 1, 1);
    } else if (std::strncmp(k, "decode_det", 10) == 0) {
        // The output decoding of one detection frame of the registered multitask detector
        // ("DETECTION", 768 x 576 input, a 1920 x 1080 frame letterboxed into it): its object head (box
        // 4, objectness 1, classes 7, pooled objectness 1) and face head (confidence 1, box 4, classes
        // 2, pooled 1), each over grids 48 x 64, 24 x 32 and 12 x 16 with pooled grids a quarter as
        // wide and high; one object and one face candidate a grid above the thresholds, low scores
        // elsewhere. "decode_det_setup" fills the maps and starts the object post-processor (reading
        // its threshold file) but decodes nothing.
        const uint32_t grids[3][2] = {{48, 64}, {24, 32}, {12, 16}};
        const uint32_t heads[2][4] = {{4, 1, 7, 1}, {1, 4, 2, 1}};
        std::vector<ovra::TensorDimension> shapes;
        std::vector<std::vector<float>> maps;
        for (const auto& channels : heads) {
            for (int g = 0; g < 3; ++g) {
                for (int t = 0; t < 4; ++t) {
                    ovra::TensorDimension d;
                    d.n = 1;
                    d.c = channels[t];
                    d.h = t == 3 ? grids[g][0] / 4 : grids[g][0];
                    d.w = t == 3 ? grids[g][1] / 4 : grids[g][1];
                    shapes.push_back(d);
                    maps.emplace_back(static_cast<size_t>(d.c) * d.h * d.w);
                    const bool box = channels[t] == 4;
                    for (size_t i = 0; i < maps.back().size(); ++i) {
                        maps.back()[i] = box ? 2.0f + static_cast<float>(src[i % src.size()] % 8) : 0.01f;
                    }
                }
            }
        }
        // A candidate a grid at cell (row 2, column 3 + 4 g), its pooled block gated open: the
        // objectness (object head) or confidence (face head), and its class scores.
        for (int head = 0; head < 2; ++head) {
            for (int g = 0; g < 3; ++g) {
                const uint32_t w = grids[g][1];
                const uint32_t cell = 2 * w + 3 + 4 * g;
                const uint32_t area = grids[g][0] * w;
                const int first = 12 * head + 4 * g;
                const int score = head == 0 ? first + 1 : first;
                maps[score][cell] = 0.9f;
                maps[first + 3][(3 + 4 * g) / 4] = 0.9f;
                for (uint32_t c = 0; c < heads[head][2]; ++c) {
                    maps[first + 2][c * area + cell] = c == 1 ? 0.9f : 0.05f;
                }
            }
        }
        // The object post-processor as the engine starts it, its 12 inputs over the object maps and
        // 20 one-box output slots.
        ovra::YoloXPostProcessor objects;
        ovra::AIContext start;
        start.AddPara("modelInputW", "768");
        start.AddPara("modelInputH", "576");
        start.AddPara("confTensorSize", "48,64,24,32,12,16");
        start.AddPara("poolTensorSize", "12,16,6,8,3,4");
        start.AddPara("categoryNum", "7");
        start.AddPara("valueThresh", "valueTiny");
        if (objects.Start(start) != 0) {
            return 1;
        }
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        for (int i = 0; i < 12; ++i) {
            auto tensor = ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor");
            if (tensor == nullptr) {
                return 1;
            }
            std::static_pointer_cast<ovra::AISimpleTensor>(tensor)->SetBuffer(
                maps[i].data(), static_cast<int32_t>(maps[i].size() * sizeof(float)), false);
            inputs.push_back(tensor);
        }
        ovra::TensorDimension slot;
        slot.n = 1;
        slot.c = 1;
        slot.h = 1;
        slot.w = sizeof(ovra::DetectionBox);
        slot.dataType = 2;
        slot.size = sizeof(ovra::DetectionBox);
        std::vector<std::shared_ptr<ovra::IAITensor>> slots(20);
        for (auto& tensor : slots) {
            if (ovra::FaceAICommonUtils::CreateTensor(slot, tensor, 0) != 0) {
                return 1;
            }
        }
        ovra::AIContext frame;
        frame.AddPara("resizeScaleW", "0.001302");
        frame.AddPara("resizeScaleH", "0.001736");
        frame.AddPara("paddingLeft", "0");
        frame.AddPara("paddingTop", "72");
        const std::vector<ovra::TensorDimension> faceShapes(shapes.begin() + 12, shapes.end());
        std::vector<float*> faceMaps;
        for (size_t i = 12; i < maps.size(); ++i) {
            faceMaps.push_back(maps[i].data());
        }
        ovra::TKYOLOXPriorBoxParam param;
        param.inputSize = {768.0f, 576.0f};
        param.imageWidth = 1920.0f;
        param.imageHeight = 1080.0f;
        param.scaleX = 2.5f;
        param.scaleY = 2.5f;
        param.confThreshold = 0.5f;
        param.padTop = 72.0f;
        std::vector<ovra::TKFaceBBox> boxes;
        Print(nullptr, 1, 1);
        if (k[10] == '\0') {
            if (objects.Excute(frame, inputs, slots) != 0 ||
                ovra::FaceNNCommonUtils::YOLOXDetectionOut(faceShapes, param, faceMaps, 50, boxes) != 0) {
                return 1;
            }
            int found = 0;
            for (const auto& tensor : slots) {
                const auto* box = static_cast<const ovra::DetectionBox*>(
                    std::static_pointer_cast<ovra::AISimpleTensor>(tensor)->GetBuffer());
                found += box->score > 0.0f ? 1 : 0;
            }
            std::fprintf(stderr, "decode_det: %d objects, %zu faces\n", found, boxes.size());
        }
        dst[0] = static_cast<uint8_t>(boxes.size() == 77 ? 0x7F : 0);
    } else {
        std::fprintf(stderr, "mca_probe: unknown kernel %s\n", k);
        return 2;
    }
    return dst[0] == 0x7F ? 1 : 0;  // keeps the output alive
}
