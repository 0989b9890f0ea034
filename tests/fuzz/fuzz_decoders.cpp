// Every decoder of FaceNNCommonUtils over outputs of any shape and any values, NaN, infinities and
// huge values included. Each output buffer holds exactly what its shape says, so a read the shapes
// do not allow is seen. With sane decoder parameters, every box, point and score handed back is
// finite, clamped to the frame where the decoder clamps, and at most topK survive the NMS.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using ovra::FaceNNCommonUtils;
using ovra::TensorDimension;
using tarvik_fuzz::Reader;

enum Decoder : uint8_t { kScrfd, kScrfdUni, kScrfdLandmark, kYolox, kYoloxSingleHead, kDecoders };

TensorDimension Dim(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
    TensorDimension d;
    d.n = n;
    d.c = c;
    d.h = h;
    d.w = w;
    return d;
}

// The layout each decoder expects, with map sizes from the input; or any shapes at all.
std::vector<TensorDimension> ReadShapes(Reader& in, Decoder decoder, uint32_t anchors) {
    std::vector<TensorDimension> shapes;
    if (in.U8() % 4 == 0) {
        const size_t count = in.U8() % 13;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t c = in.U8();
            shapes.push_back(Dim(in.U8() % 3, c >= 0xF0 ? 212u * (c & 3u) : c % 9, in.U8() % 17, in.U8() % 17));
        }
        return shapes;
    }
    switch (decoder) {
        case kScrfd:
            for (int s = 0; s < 3; ++s) {
                const uint32_t fh = 1 + in.U8() % 16, fw = 1 + in.U8() % 16;
                shapes.push_back(Dim(1, anchors, (fh + 3) / 4, (fw + 3) / 4));
                shapes.push_back(Dim(1, anchors, fh, fw));
                shapes.push_back(Dim(1, 4 * anchors, fh, fw));
            }
            break;
        case kScrfdUni:
            for (int s = 0; s < 3; ++s) {
                const uint32_t h = 1 + in.U8() % 16, w = 1 + in.U8() % 16;
                shapes.push_back(Dim(1, anchors, h, w));
                shapes.push_back(Dim(1, 4 * anchors, h, w));
            }
            break;
        case kScrfdLandmark: {
            const uint32_t h = 1 + in.U8() % 8, w = 1 + in.U8() % 8;
            shapes.push_back(Dim(1, anchors, h, w));
            shapes.push_back(Dim(1, 4 * anchors, h, w));
            shapes.push_back(Dim(1, 212 * anchors, h, w));
            break;
        }
        default: {
            const bool withCls = in.Bool();
            for (int g = 0; g < 3; ++g) {
                const uint32_t h = 1 + in.U8() % 16, w = 1 + in.U8() % 16;
                const uint32_t ph = 1 + in.U8() % 8, pw = 1 + in.U8() % 8;
                if (withCls) {
                    shapes.push_back(Dim(1, 1, h, w));
                    shapes.push_back(Dim(1, 4, h, w));
                    shapes.push_back(Dim(1, 2, h, w));
                } else {
                    shapes.push_back(Dim(1, 4, h, w));
                    shapes.push_back(Dim(1, 1, h, w));
                }
                shapes.push_back(Dim(1, 1, ph, pw));
            }
            break;
        }
    }
    return shapes;
}

using Outputs = tarvik_fuzz::FloatBuffers;

size_t Elements(const TensorDimension& d) { return static_cast<size_t>(d.n) * d.c * d.h * d.w; }

bool Sane(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

void CheckBoxes(const std::vector<ovra::TKFaceBBox>& boxes, float width, float height, float confMax) {
    for (const ovra::TKFaceBBox& b : boxes) {
        TARVIK_FUZZ_CHECK(tarvik_fuzz::Finite(b.left) && tarvik_fuzz::Finite(b.top) && tarvik_fuzz::Finite(b.right) &&
                              tarvik_fuzz::Finite(b.bottom) && tarvik_fuzz::Finite(b.faceConf),
                          "box %f %f %f %f conf %f", b.left, b.top, b.right, b.bottom, b.faceConf);
        TARVIK_FUZZ_CHECK(b.left >= 0 && b.left <= width && b.right >= 0 && b.right <= width && b.top >= 0 &&
                              b.top <= height && b.bottom >= 0 && b.bottom <= height,
                          "box %f %f %f %f outside %f x %f", b.left, b.top, b.right, b.bottom, width, height);
        TARVIK_FUZZ_CHECK(b.faceConf >= 0 && b.faceConf <= confMax, "conf %f", b.faceConf);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const Decoder decoder = static_cast<Decoder>(in.U8() % kDecoders);
    const uint32_t topK = in.U8() % 32;

    // Decoder parameters: the detector's own, or anything.
    const bool wild = in.U8() % 8 == 0;
    ovra::TKSCRFDPriorBoxParam scrfd;
    ovra::TKYOLOXPriorBoxParam yolox;
    const size_t scales = wild ? in.U8() % 4 : 2;
    const size_t ratios = wild ? in.U8() % 3 : 1;
    for (size_t i = 0; i < scales; ++i) {
        scrfd.anchorScales.push_back(wild ? in.F32() : static_cast<float>(i + 1));
    }
    for (size_t i = 0; i < ratios; ++i) {
        scrfd.anchorRatios.push_back(wild ? in.F32() : 1.0f);
    }
    const size_t inputs = wild ? in.U8() % 3 : 2;
    for (size_t i = 0; i < inputs; ++i) {
        const float v = wild ? in.F32() : static_cast<float>(16 + in.U16() % 1024);
        scrfd.inputSize.push_back(v);
        yolox.inputSize.push_back(v);
    }
    const float width = wild ? in.F32() : static_cast<float>(in.U16() % 4097);
    const float height = wild ? in.F32() : static_cast<float>(in.U16() % 4097);
    const float scaleX = wild ? in.F32() : 0.01f + static_cast<float>(in.U16() % 1000) / 100.0f;
    const float scaleY = wild ? in.F32() : 0.01f + static_cast<float>(in.U16() % 1000) / 100.0f;
    const float conf = wild ? in.F32() : 0.01f + static_cast<float>(in.U8() % 98) / 100.0f;
    scrfd.imageWidth = yolox.imageWidth = width;
    scrfd.imageHeight = yolox.imageHeight = height;
    scrfd.scaleX = yolox.scaleX = scaleX;
    scrfd.scaleY = yolox.scaleY = scaleY;
    scrfd.confThreshold = yolox.confThreshold = conf;
    yolox.padLeft = wild ? in.F32() : static_cast<float>(in.U8());
    yolox.padTop = wild ? in.F32() : static_cast<float>(in.U8());
    const bool sane =
        !wild || (scrfd.inputSize.size() >= 2 && Sane(scrfd.inputSize[0], 1.0f, 1e5f) &&
                  Sane(scrfd.inputSize[1], 1.0f, 1e5f) && Sane(width, 0.0f, 1e5f) && Sane(height, 0.0f, 1e5f) &&
                  Sane(scaleX, 1e-3f, 1e3f) && Sane(scaleY, 1e-3f, 1e3f) && Sane(conf, 1e-3f, 0.999f) &&
                  Sane(yolox.padLeft, -1e5f, 1e5f) && Sane(yolox.padTop, -1e5f, 1e5f));

    const uint32_t anchors = static_cast<uint32_t>(scrfd.anchorScales.size() * scrfd.anchorRatios.size());
    Outputs outputs;
    if (decoder == kYoloxSingleHead) {
        ovra::FeatureMapParams fm;
        fm.featW = in.U8() % 17;
        fm.featH = in.U8() % 17;
        fm.poolW = in.U8() % 9;
        fm.poolH = in.U8() % 9;
        const size_t area = static_cast<size_t>(fm.featW) * fm.featH;
        const bool withCls = in.Bool();
        const uint8_t nulls = in.U8();
        // The documented reads: conf area, loc 4 x area, cls 2 x area, pool its own area.
        if (withCls) {
            outputs.Add(area, nulls & 1);
            outputs.Add(4 * area, nulls & 2);
            outputs.Add(2 * area, nulls & 4);
        } else {
            outputs.Add(4 * area, nulls & 2);
            outputs.Add(area, nulls & 1);
        }
        outputs.Add(static_cast<size_t>(fm.poolW) * fm.poolH, nulls & 8);
        outputs.Fill(in);
        std::vector<ovra::TKFaceBBox> boxes;
        const int32_t status = FaceNNCommonUtils::YOLOXSingleHeadDetectionOut(outputs.pointers, yolox, fm, boxes);
        TARVIK_FUZZ_NOTE("single head: status %d, %zu boxes", status, boxes.size());
        if (status == 0 && sane) {
            CheckBoxes(boxes, width, height, std::numeric_limits<float>::max());
        }
        return 0;
    }

    const std::vector<TensorDimension> shapes = ReadShapes(in, decoder, anchors);
    const int extra = static_cast<int>(in.U8() % 4) - 1;  // one output fewer, as many, or more
    const size_t count = static_cast<size_t>(std::max(0, static_cast<int>(shapes.size()) + extra));
    const uint8_t nullAt = in.U8();
    for (size_t i = 0; i < count; ++i) {
        outputs.Add(i < shapes.size() ? Elements(shapes[i]) : in.U8(), nullAt == i + 1);
    }
    outputs.Fill(in);

    int32_t status = 1;
    std::vector<ovra::TKFaceBBox> boxes;
    std::vector<ovra::TKFacePoints> sets;
    switch (decoder) {
        case kScrfd:
            status = FaceNNCommonUtils::SCRFDDetectionOut(shapes, scrfd, outputs.pointers, topK, boxes);
            break;
        case kScrfdUni:
            status = FaceNNCommonUtils::SCRFDDetectionOutUNI(shapes, scrfd, outputs.pointers, topK, boxes);
            break;
        case kScrfdLandmark:
            status = FaceNNCommonUtils::SCRFDDetectionLandmarkOut(shapes, scrfd, outputs.pointers, topK, sets);
            break;
        default:
            status = FaceNNCommonUtils::YOLOXDetectionOut(shapes, yolox, outputs.pointers, topK, boxes);
            break;
    }
    TARVIK_FUZZ_NOTE("decoder %d: status %d, %zu boxes, %zu sets", decoder, status, boxes.size(), sets.size());
    if (status != 0 || !sane) {
        return 0;
    }
    TARVIK_FUZZ_CHECK(boxes.size() <= topK && sets.size() <= topK, "%zu boxes, %zu sets for topK %u", boxes.size(),
                      sets.size(), topK);
    CheckBoxes(boxes, width, height, decoder == kYolox ? std::numeric_limits<float>::max() : 0.99f);
    for (const ovra::TKFacePoints& s : sets) {
        bool finite = std::isfinite(s.left) && std::isfinite(s.top) && std::isfinite(s.right) &&
                      std::isfinite(s.bottom) && s.faceConf >= 0.0f && s.faceConf <= 1.0f;
        for (uint32_t p = 0; p < s.pointNum && p < ovra::TK_FACE_POINTS_CAPACITY; ++p) {
            finite = finite && std::isfinite(s.x[p]) && std::isfinite(s.y[p]);
        }
        TARVIK_FUZZ_CHECK(finite && s.pointNum == 106, "a landmark set that is not finite (conf %f)", s.faceConf);
    }
    return 0;
}
