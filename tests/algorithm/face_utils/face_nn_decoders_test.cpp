#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::FaceNNCommonUtils;
using ovra::FeatureMapParams;
using ovra::TensorDimension;
using ovra::TKFaceBBox;
using ovra::TKFacePoints;
using ovra::TKSCRFDPriorBoxParam;
using ovra::TKYOLOXPriorBoxParam;
using tarvik_test::LogCapture;

// Output tensors made in the test: each buffer holds exactly what its shape describes, so a read
// past a shape is caught by the sanitizer build.
struct Heads {
    std::vector<TensorDimension> shapes;
    std::vector<std::vector<float>> data;

    size_t Add(uint32_t c, uint32_t h, uint32_t w, float fill = 0.0f) {
        TensorDimension d;
        d.n = 1;
        d.c = c;
        d.h = h;
        d.w = w;
        shapes.push_back(d);
        data.emplace_back(static_cast<size_t>(c) * h * w, fill);
        return data.size() - 1;
    }
    // Element (channel k, row y, column x) of tensor t.
    float& At(size_t t, uint32_t k, uint32_t y, uint32_t x) {
        const TensorDimension& d = shapes[t];
        return data[t][(static_cast<size_t>(k) * d.h + y) * d.w + x];
    }
    std::vector<float*> Pointers() {
        std::vector<float*> p;
        for (auto& v : data) {
            p.push_back(v.data());
        }
        return p;
    }
};

TKSCRFDPriorBoxParam ScrfdParam(std::vector<float> scales, float inW, float inH, float threshold) {
    TKSCRFDPriorBoxParam p;
    p.anchorScales = std::move(scales);
    p.anchorRatios = {1.0f};
    p.inputSize = {inW, inH};
    p.imageWidth = 1000.0f;
    p.imageHeight = 1000.0f;
    p.confThreshold = threshold;
    p.scaleX = 1.0f;
    p.scaleY = 1.0f;
    return p;
}

const TKFaceBBox* FindById(const std::vector<TKFaceBBox>& boxes, int32_t id) {
    for (const auto& b : boxes) {
        if (b.faceID == id) {
            return &b;
        }
    }
    return nullptr;
}

// Three UNI strides over a 32 x 32 input: maps 4 x 4, 2 x 2, 1 x 1, with A anchors.
Heads UniHeads(uint32_t anchors, float score) {
    Heads m;
    for (uint32_t side : {4u, 2u, 1u}) {
        m.Add(anchors, side, side, score);
        m.Add(4 * anchors, side, side, 0.0f);
    }
    return m;
}

TEST(SCRFDDetectionOutUNI, LogitThresholdAndConfidence) {
    struct Case {
        float threshold;
        float raw;
        bool kept;
        float conf;
    };
    const Case cases[] = {
        {0.5f, 0.0f, true, 0.83f},  // logit 0: a raw 0 is kept, p = 0.5
        {0.5f, -0.0001f, false, 0.0f},
        {0.5f, 3.0f, true, 0.99f},  // p = 0.9526, 1.66 p capped
        {0.38f, -0.4895f, true, 1.66f / (1.0f + std::exp(0.4895f))},
        {0.38f, -0.4905f, false, 0.0f},  // logit of 0.38 is -0.48955
    };
    for (const Case& c : cases) {
        Heads m = UniHeads(1, -100.0f);
        m.At(0, 0, 1, 2) = c.raw;
        std::vector<TKFaceBBox> boxes;
        ASSERT_EQ(FaceNNCommonUtils::SCRFDDetectionOutUNI(m.shapes, ScrfdParam({1.0f}, 32, 32, c.threshold),
                                                          m.Pointers(), 20, boxes),
                  0);
        ASSERT_EQ(boxes.size(), c.kept ? 1u : 0u) << c.raw;
        if (c.kept) {
            EXPECT_NEAR(boxes[0].faceConf, c.conf, 1e-5f) << c.raw;
        }
    }
}

TEST(SCRFDDetectionOutUNI, BoxGeometryScalingClampingAndNumbering) {
    Heads m = UniHeads(2, -100.0f);
    // Stride 0 (8 pixels): cell row 1, column 2, anchor 1; distances 1, 0.5, 2, 1.5 strides.
    m.At(0, 1, 1, 2) = 2.0f;
    const float d[4] = {1.0f, 0.5f, 2.0f, 1.5f};
    for (uint32_t k = 0; k < 4; ++k) {
        m.At(1, 4 + k, 1, 2) = d[k];
    }
    // Stride 0, cell row 0, column 0, anchor 0 then anchor 1: numbered before the box above.
    m.At(0, 0, 0, 0) = 1.0f;
    m.At(0, 1, 0, 0) = 1.0f;
    m.At(1, 0, 0, 0) = 0.25f;  // anchor 0 box: left of the frame -> clamped to 0
    for (uint32_t k = 0; k < 4; ++k) {
        m.At(1, 4 + k, 0, 0) = 0.1f;
    }
    // Stride 2 (32 pixels), the single cell: a box beyond the frame's right and bottom edges.
    m.At(4, 0, 0, 0) = 1.0f;
    m.At(5, 2, 0, 0) = 10.0f;
    m.At(5, 3, 0, 0) = 10.0f;

    TKSCRFDPriorBoxParam p = ScrfdParam({1.0f, 2.0f}, 32, 32, 0.5f);
    p.scaleX = 2.0f;
    p.scaleY = 3.0f;
    p.imageWidth = 60.0f;
    p.imageHeight = 500.0f;
    std::vector<TKFaceBBox> boxes{TKFaceBBox{0.5f, 900, 900, 990, 990, 77}};  // appended to, not cleared
    ASSERT_EQ(FaceNNCommonUtils::SCRFDDetectionOutUNI(m.shapes, p, m.Pointers(), 20, boxes), 0);
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_NE(FindById(boxes, 77), nullptr);

    const TKFaceBBox* a0 = FindById(boxes, 1);  // cell (0, 0) anchor 0
    const TKFaceBBox* a1 = FindById(boxes, 2);  // cell (0, 0) anchor 1
    const TKFaceBBox* b = FindById(boxes, 3);   // cell (1, 2) anchor 1
    const TKFaceBBox* c = FindById(boxes, 4);   // stride 2
    ASSERT_TRUE(a0 && a1 && b && c);
    EXPECT_FLOAT_EQ(a0->left, 0.0f);
    EXPECT_FLOAT_EQ(a1->left, 0.0f);
    EXPECT_FLOAT_EQ(a1->right, 2.0f * 0.8f);
    EXPECT_FLOAT_EQ(a1->bottom, 3.0f * 0.8f);
    // anchor point (16, 8): left 16 - 8, top 8 - 4, right 16 + 16, bottom 8 + 12, then scaled
    EXPECT_FLOAT_EQ(b->left, 16.0f);
    EXPECT_FLOAT_EQ(b->top, 12.0f);
    EXPECT_FLOAT_EQ(b->right, 60.0f);  // 64 clamped to the frame width
    EXPECT_FLOAT_EQ(b->bottom, 60.0f);
    EXPECT_FLOAT_EQ(b->faceConf, std::min(1.66f / (1.0f + std::exp(-2.0f)), 0.99f));
    EXPECT_FLOAT_EQ(c->right, 60.0f);
    EXPECT_FLOAT_EQ(c->bottom, 500.0f);
    // The result is NMS-ordered by area, largest first.
    for (size_t i = 1; i < boxes.size(); ++i) {
        EXPECT_FALSE(FaceNNCommonUtils::DescBboxByArea(boxes[i], boxes[i - 1]));
    }
}

TEST(SCRFDDetectionOut, CoarseCellsGateClippedBlocksOfTheFineMap) {
    // Fine map 30 x 40 under a coarse map of 8 x 10 on a 320 x 240 input: 8-pixel strides.
    Heads m;
    m.Add(1, 8, 10, -100.0f);
    m.Add(1, 30, 40, 5.0f);  // every fine cell passes; only gated blocks are read
    m.Add(4, 30, 40, 0.0f);
    for (uint32_t side : {2u, 1u}) {
        m.Add(1, side, side, -100.0f);
        m.Add(1, 4 * side, 4 * side, -100.0f);
        m.Add(4, 4 * side, 4 * side, 0.0f);
    }
    m.At(0, 0, 7, 9) = 1.0f;   // last row, last column
    m.At(0, 0, 0, 1) = 1.0f;   // a whole 4 x 4 block at rows 0-3, columns 4-7
    m.At(1, 0, 2, 5) = -1.0f;  // a fine cell under the threshold inside a gated block
    std::vector<TKFaceBBox> boxes;
    ASSERT_EQ(
        FaceNNCommonUtils::SCRFDDetectionOut(m.shapes, ScrfdParam({1.0f}, 320, 240, 0.5f), m.Pointers(), 100, boxes),
        0);
    std::set<std::pair<int, int>> cells;
    for (const auto& b : boxes) {
        cells.insert({static_cast<int>(b.top / 8.0f), static_cast<int>(b.left / 8.0f)});
    }
    std::set<std::pair<int, int>> expected;
    for (int y = 0; y < 4; ++y) {
        for (int x = 4; x < 8; ++x) {
            if (!(y == 2 && x == 5)) {
                expected.insert({y, x});
            }
        }
    }
    for (int y = 28; y < 30; ++y) {  // the last coarse row stands for 2 fine rows
        for (int x = 36; x < 40; ++x) {
            expected.insert({y, x});
        }
    }
    EXPECT_EQ(boxes.size(), expected.size());
    EXPECT_EQ(cells, expected);
}

TEST(SCRFDDetectionOut, SecondAnchorReadsItsOwnPlanes) {
    Heads m;
    for (uint32_t side : {2u, 1u, 1u}) {
        m.Add(2, side, side, -100.0f);
        m.Add(2, 4 * side, 4 * side, -100.0f);
        m.Add(8, 4 * side, 4 * side, 0.0f);
    }
    m.At(0, 1, 1, 0) = 1.0f;  // anchor 1, coarse cell (1, 0): fine rows 4-7, columns 0-3
    m.At(1, 0, 5, 1) = 1.0f;  // anchor 0 plane: not gated
    m.At(1, 1, 5, 2) = 1.0f;  // anchor 1 plane: decoded
    m.At(2, 4, 5, 2) = 1.0f;  // anchor 1 left distance
    m.At(2, 0, 5, 2) = 9.0f;  // anchor 0 left distance: must not be read for anchor 1
    std::vector<TKFaceBBox> boxes;
    ASSERT_EQ(
        FaceNNCommonUtils::SCRFDDetectionOut(m.shapes, ScrfdParam({1.0f, 2.0f}, 64, 64, 0.5f), m.Pointers(), 20, boxes),
        0);
    ASSERT_EQ(boxes.size(), 1u);
    // stride 8: anchor point (16, 40), left = 16 - 8
    EXPECT_FLOAT_EQ(boxes[0].left, 8.0f);
    EXPECT_FLOAT_EQ(boxes[0].top, 40.0f);
    EXPECT_EQ(boxes[0].faceID, 1);
}

TEST(SCRFDDetectionLandmarkOut, PointsInModelPixelsWithPlainSigmoid) {
    Heads m;
    m.Add(1, 2, 3, -100.0f);
    m.Add(4, 2, 3, 0.0f);
    m.Add(212, 2, 3, 0.0f);
    m.At(0, 0, 1, 2) = 1.0f;
    m.At(1, 0, 1, 2) = 1.0f;
    m.At(1, 3, 1, 2) = 2.0f;
    m.At(2, 0, 1, 2) = 0.5f;     // x of point 0
    m.At(2, 211, 1, 2) = -0.5f;  // y of point 105
    TKSCRFDPriorBoxParam p = ScrfdParam({1.0f}, 30, 20, 0.5f);
    p.scaleX = 7.0f;  // not applied to landmark sets
    p.imageWidth = 1.0f;
    std::vector<TKFacePoints> sets;
    ASSERT_EQ(FaceNNCommonUtils::SCRFDDetectionLandmarkOut(m.shapes, p, m.Pointers(), 5, sets), 0);
    ASSERT_EQ(sets.size(), 1u);
    const TKFacePoints& s = sets[0];
    EXPECT_EQ(s.pointNum, 106u);
    EXPECT_EQ(s.index, 1);
    EXPECT_FLOAT_EQ(s.faceConf, 1.0f / (1.0f + std::exp(-1.0f)));
    // strides 10 x 10, anchor point (20, 10)
    EXPECT_FLOAT_EQ(s.left, 10.0f);
    EXPECT_FLOAT_EQ(s.bottom, 30.0f);
    EXPECT_FLOAT_EQ(s.x[0], 25.0f);
    EXPECT_FLOAT_EQ(s.y[0], 10.0f);
    EXPECT_FLOAT_EQ(s.y[105], 5.0f);
    EXPECT_FLOAT_EQ(s.score[0], 0.0f);
}

// A YOLOX head of 4 tensors (conf, loc, cls, pool) or 3 (loc, conf, pool), all conf 0.9.
Heads YoloxHead(bool withCls, uint32_t fh, uint32_t fw, uint32_t ph, uint32_t pw) {
    Heads m;
    if (withCls) {
        m.Add(1, fh, fw, 0.9f);
        m.Add(4, fh, fw, 0.0f);
        m.Add(2, fh, fw, 1.0f);
    } else {
        m.Add(4, fh, fw, 0.0f);
        m.Add(1, fh, fw, 0.9f);
    }
    m.Add(1, ph, pw, 0.0f);
    return m;
}

TKYOLOXPriorBoxParam YoloxParam(float inW, float inH) {
    TKYOLOXPriorBoxParam p;
    p.inputSize = {inW, inH};
    p.imageWidth = 10000.0f;
    p.imageHeight = 10000.0f;
    p.scaleX = 1.0f;
    p.scaleY = 1.0f;
    p.confThreshold = 0.5f;
    p.padLeft = -100.0f;  // keeps every box inside the frame, so centres are exact
    p.padTop = -100.0f;
    return p;
}

// Score cells decoded from a head, recovered from the box centres.
std::set<std::pair<int, int>> DecodedCells(const std::vector<TKFaceBBox>& boxes, float sx, float sy) {
    std::set<std::pair<int, int>> cells;
    for (const auto& b : boxes) {
        const float cx = (b.left + b.right) / 2.0f - 100.0f;
        const float cy = (b.top + b.bottom) / 2.0f - 100.0f;
        cells.insert({static_cast<int>(std::lround(cy / sy)), static_cast<int>(std::lround(cx / sx))});
    }
    return cells;
}

TEST(YOLOXSingleHeadDetectionOut, BlockSideAndOffsets) {
    struct Case {
        uint32_t fh, fw, ph, pw;
        uint32_t pooledRow, pooledCol;
        std::vector<std::pair<int, int>> cells;
    };
    const Case cases[] = {
        // b = 4, no overhang: pooled cell (2, 3) covers rows 8-11, columns 12-15
        {40, 52, 10, 13, 2, 3, {}},
        // b = 3, overhangs 2 and 2, offsets 1 and 1: corner blocks are cut by the map edge
        {10, 13, 4, 5, 0, 0, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {10, 13, 4, 5, 3, 4, {{8, 11}, {8, 12}, {9, 11}, {9, 12}}},
        {10, 13, 4, 5, 1, 2, {{2, 5}, {2, 6}, {2, 7}, {3, 5}, {3, 6}, {3, 7}, {4, 5}, {4, 6}, {4, 7}}},
    };
    for (const Case& c : cases) {
        Heads m = YoloxHead(true, c.fh, c.fw, c.ph, c.pw);
        m.At(3, 0, c.pooledRow, c.pooledCol) = 0.5f;  // at the threshold: kept
        FeatureMapParams fm{c.fw, c.fh, c.pw, c.ph};
        const float sx = 416.0f / static_cast<float>(c.fw);
        const float sy = 320.0f / static_cast<float>(c.fh);
        std::vector<TKFaceBBox> boxes;
        ASSERT_EQ(FaceNNCommonUtils::YOLOXSingleHeadDetectionOut(m.Pointers(), YoloxParam(416, 320), fm, boxes), 0);
        std::set<std::pair<int, int>> expected(c.cells.begin(), c.cells.end());
        if (c.cells.empty()) {
            for (int y = 8; y < 12; ++y) {
                for (int x = 12; x < 16; ++x) {
                    expected.insert({y, x});
                }
            }
        }
        EXPECT_EQ(boxes.size(), expected.size()) << c.fh << "x" << c.fw;
        EXPECT_EQ(DecodedCells(boxes, sx, sy), expected) << c.fh << "x" << c.fw;
    }
}

TEST(YOLOXSingleHeadDetectionOut, ClassMultiplierOnlyWithFourTensors) {
    for (bool withCls : {true, false}) {
        Heads m = YoloxHead(withCls, 4, 4, 1, 1);
        const size_t conf = withCls ? 0 : 1;
        const size_t loc = withCls ? 1 : 0;
        m.At(m.data.size() - 1, 0, 0, 0) = 0.6f;
        m.At(conf, 0, 1, 2) = 0.8f;
        m.At(conf, 0, 3, 3) = 0.4f;  // below the threshold either way
        if (withCls) {
            for (uint32_t y = 0; y < 4; ++y) {
                for (uint32_t x = 0; x < 4; ++x) {
                    m.At(2, 0, y, x) = 9.0f;  // the first class channel is not read
                    m.At(2, 1, y, x) = 0.5f;
                }
            }
        }
        m.At(loc, 0, 1, 2) = 0.5f;            // centre x offset
        m.At(loc, 2, 1, 2) = std::log(2.0f);  // width = 2 strides
        TKYOLOXPriorBoxParam p = YoloxParam(40, 40);
        p.padLeft = 5.0f;
        p.padTop = 0.0f;
        p.scaleX = 2.0f;
        p.imageWidth = 45.0f;
        std::vector<TKFaceBBox> boxes;
        ASSERT_EQ(FaceNNCommonUtils::YOLOXSingleHeadDetectionOut(m.Pointers(), p, FeatureMapParams{4, 4, 1, 1}, boxes),
                  0);
        // The second class score halves every confidence below the threshold.
        if (withCls) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 15u);  // every 0.9 cell and the 0.8 one
        const TKFaceBBox* b = nullptr;
        for (const auto& x : boxes) {
            if (x.faceConf == 0.8f) {
                b = &x;
            }
        }
        ASSERT_NE(b, nullptr);
        // centre x = 2 * (10 * 2.5 - 5) = 40, width 2 * 10 * 2 = 40; centre y = 10 * 1 = 10, height 10
        EXPECT_FLOAT_EQ(b->left, 20.0f);
        EXPECT_FLOAT_EQ(b->right, 45.0f);  // 60 clamped to the frame width
        EXPECT_FLOAT_EQ(b->top, 5.0f);
        EXPECT_FLOAT_EQ(b->bottom, 15.0f);
        EXPECT_EQ(b->faceID, 0);
    }
}

// Three 4-tensor heads over a 64 x 64 input: score maps 8, 4 and 2 wide under pooled maps 4, 2, 1.
Heads ThreeYoloxHeads(float conf, float pool) {
    Heads m;
    for (uint32_t side : {8u, 4u, 2u}) {
        Heads h = YoloxHead(true, side, side, side / 2, side / 2);
        std::fill(h.data[0].begin(), h.data[0].end(), conf);
        std::fill(h.data[3].begin(), h.data[3].end(), pool);
        for (size_t i = 0; i < h.shapes.size(); ++i) {
            m.shapes.push_back(h.shapes[i]);
            m.data.push_back(h.data[i]);
        }
    }
    return m;
}

TEST(YOLOXDetectionOut, ThreeHeadsThenNmsKeepsTheLargest) {
    Heads m = ThreeYoloxHeads(0.0f, 0.9f);
    m.At(0, 0, 1, 1) = 0.9f;   // head 0: an 8-pixel box
    m.At(4, 0, 2, 2) = 0.95f;  // head 1: 16 pixels
    m.At(8, 0, 0, 0) = 0.7f;   // head 2: 32 pixels
    std::vector<TKFaceBBox> boxes;
    ASSERT_EQ(FaceNNCommonUtils::YOLOXDetectionOut(m.shapes, YoloxParam(64, 64), m.Pointers(), 2, boxes), 0);
    // topK 2 keeps the two largest, not the two most confident.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[0].right - boxes[0].left, 32.0f);
    EXPECT_FLOAT_EQ(boxes[0].faceConf, 0.7f);
    EXPECT_FLOAT_EQ(boxes[1].right - boxes[1].left, 16.0f);
    EXPECT_FLOAT_EQ(boxes[1].left, 100.0f + 32.0f - 8.0f);
}

// Malformed shapes, outputs or parameters are refused before anything is read.
TEST(Decoders, RefuseWhatTheyCannotReadSafely) {
    using Mutate = std::function<void(Heads&, TKSCRFDPriorBoxParam&, std::vector<float*>&)>;
    struct Case {
        const char* what;
        bool uni;
        Mutate mutate;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"short shape list",
         true,
         [](Heads& m, TKSCRFDPriorBoxParam&, std::vector<float*>&) { m.shapes.resize(5); },
         {"output num 6 or shape num 5 is less than 6!"}},
        {"too few outputs",
         false,
         [](Heads&, TKSCRFDPriorBoxParam&, std::vector<float*>& o) { o.resize(8); },
         {"output num 8 or shape num 9 is less than 9!"}},
        {"null output",
         true,
         [](Heads&, TKSCRFDPriorBoxParam&, std::vector<float*>& o) { o[3] = nullptr; },
         {"output 3 is nullptr!"}},
        {"zero map",
         true,
         [](Heads& m, TKSCRFDPriorBoxParam&, std::vector<float*>&) { m.shapes[2].h = 0; },
         {"feature map size error: output 2, c = 2, h = 0, w = 2!"}},
        {"box map unlike the score map",
         true,
         [](Heads& m, TKSCRFDPriorBoxParam&, std::vector<float*>&) {
             m.shapes[1].h = 8;
             m.shapes[1].w = 2;
         },
         {"feature map size error: output 1, c = 8, h = 8, w = 2!"}},
        {"fewer score channels than anchors",
         true,
         [](Heads& m, TKSCRFDPriorBoxParam&, std::vector<float*>&) { m.shapes[0].c = 1; },
         {"feature map size error: output 0, c = 1, h = 4, w = 4!"}},
        {"fine map larger than its buffer",
         false,
         [](Heads& m, TKSCRFDPriorBoxParam&, std::vector<float*>&) { m.shapes[4].h = 9; },
         {"feature map size error: output 5, c = 8, h = 8, w = 8!"}},
        {"box channels",
         false,
         [](Heads& m, TKSCRFDPriorBoxParam&, std::vector<float*>&) { m.shapes[8].c = 4; },
         {"param size error!"}},
        {"no ratio",
         true,
         [](Heads&, TKSCRFDPriorBoxParam& p, std::vector<float*>&) { p.anchorRatios.clear(); },
         {"ratio size error!"}},
        {"zero ratio",
         false,
         [](Heads&, TKSCRFDPriorBoxParam& p, std::vector<float*>&) { p.anchorRatios = {0.0f}; },
         {"ratio size error!"}},
        {"input size",
         true,
         [](Heads&, TKSCRFDPriorBoxParam& p, std::vector<float*>&) { p.inputSize.resize(1); },
         {"inputSize is invalid!"}},
        {"empty outputs",
         false,
         [](Heads&, TKSCRFDPriorBoxParam&, std::vector<float*>& o) { o.clear(); },
         {"vector<float*> srcData is empty."}},
    };
    for (const Case& c : cases) {
        Heads m;
        if (c.uni) {
            m = UniHeads(2, 5.0f);
        } else {
            for (uint32_t side : {4u, 2u, 1u}) {
                m.Add(2, side, side, 5.0f);
                m.Add(2, 4 * side, 4 * side, 5.0f);
                m.Add(8, 4 * side, 4 * side, 0.0f);
            }
        }
        TKSCRFDPriorBoxParam p = ScrfdParam({1.0f, 2.0f}, 32, 32, 0.5f);
        std::vector<float*> outputs = m.Pointers();
        c.mutate(m, p, outputs);
        LogCapture capture;
        std::vector<TKFaceBBox> boxes;
        const int32_t ret = c.uni ? FaceNNCommonUtils::SCRFDDetectionOutUNI(m.shapes, p, outputs, 20, boxes)
                                  : FaceNNCommonUtils::SCRFDDetectionOut(m.shapes, p, outputs, 20, boxes);
        EXPECT_EQ(ret, 1) << c.what;
        EXPECT_EQ(capture.Messages(3), c.messages) << c.what;
    }
}

TEST(Decoders, LandmarkDecoderNeedsAllThreeTensors) {
    struct Case {
        size_t keep;
        bool inconsistent;
        std::string message;
    };
    const Case cases[] = {
        {2, false, "srcData size is invalid!"},
        {3, true, "feature map size error: output 2, c = 212, h = 3, w = 2!"},
    };
    for (const Case& c : cases) {
        Heads m;
        m.Add(1, 2, 2, 5.0f);
        m.Add(4, 2, 2, 0.0f);
        m.Add(212, c.inconsistent ? 3 : 2, 2, 0.0f);
        m.shapes.resize(c.keep);
        std::vector<float*> outputs = m.Pointers();
        outputs.resize(c.keep);
        LogCapture capture;
        std::vector<TKFacePoints> sets;
        EXPECT_EQ(
            FaceNNCommonUtils::SCRFDDetectionLandmarkOut(m.shapes, ScrfdParam({1.0f}, 8, 8, 0.5f), outputs, 5, sets),
            1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.message});
        EXPECT_TRUE(sets.empty());
    }
}

TEST(Decoders, YoloxRefusals) {
    using Mutate = std::function<void(Heads&, std::vector<float*>&)>;
    struct Case {
        const char* what;
        Mutate mutate;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"short shape list",
         [](Heads& m, std::vector<float*>&) { m.shapes.resize(10); },
         {"output num 12 or shape num 10 is less than 12!"}},
        {"loc map unlike the score map",
         [](Heads& m, std::vector<float*>&) { m.shapes[5].w = 8; },
         {"feature map size error: output 5, c = 4, h = 4, w = 8!", "YOLOXSingleHeadDetectionOut FAILED."}},
        {"class channel missing",
         [](Heads& m, std::vector<float*>&) { m.shapes[2].c = 1; },
         {"feature map size error: output 2, c = 1, h = 8, w = 8!", "YOLOXSingleHeadDetectionOut FAILED."}},
        {"zero pooled map",
         [](Heads& m, std::vector<float*>&) { m.shapes[11].h = 0; },
         {"feature map size error: output 11, c = 1, h = 0, w = 1!", "YOLOXSingleHeadDetectionOut FAILED."}},
        {"two tensors per head",
         [](Heads& m, std::vector<float*>& o) {
             o.resize(6);
             m.shapes.resize(6);
         },
         {"singleHeadData size 2 is invalid!", "YOLOXSingleHeadDetectionOut FAILED."}},
        {"null pool",
         [](Heads&, std::vector<float*>& o) { o[7] = nullptr; },
         {"poolConf is nullptr.", "GetFeatMapIndex error!", "YOLOXSingleHeadDetectionOut FAILED."}},
        {"null conf",
         [](Heads&, std::vector<float*>& o) { o[4] = nullptr; },
         {"singleHeadData has nullptr!", "YOLOXSingleHeadDetectionOut FAILED."}},
        {"fewer than three outputs",
         [](Heads&, std::vector<float*>& o) { o.resize(2); },
         {"vector<float*> singleHeadData is empty.", "YOLOXSingleHeadDetectionOut FAILED."}},
    };
    for (const Case& c : cases) {
        Heads m = ThreeYoloxHeads(0.9f, 0.9f);
        std::vector<float*> outputs = m.Pointers();
        c.mutate(m, outputs);
        LogCapture capture;
        std::vector<TKFaceBBox> boxes;
        EXPECT_EQ(FaceNNCommonUtils::YOLOXDetectionOut(m.shapes, YoloxParam(64, 64), outputs, 20, boxes), 1) << c.what;
        EXPECT_EQ(capture.Messages(3), c.messages) << c.what;
    }
    // The single-head decoder, called directly with a zero map, refuses before dividing by it.
    Heads h = YoloxHead(false, 4, 4, 1, 1);
    LogCapture capture;
    std::vector<TKFaceBBox> boxes;
    EXPECT_EQ(FaceNNCommonUtils::YOLOXSingleHeadDetectionOut(h.Pointers(), YoloxParam(8, 8),
                                                             FeatureMapParams{4, 4, 0, 1}, boxes),
              1);
    EXPECT_EQ(capture.Messages(3),
              std::vector<std::string>{"feature map size error: featW = 4, featH = 4, poolW = 0, poolH = 1!"});
}

// ---------------------------------------------------------------------------------------------
// A NaN or an infinity anywhere a decoder reads drops that box, point set or score: a NaN passes
// every clamp and comparison, and such a box would reach the tracker's integer conversions.

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

bool AllFinite(const TKFaceBBox& b) {
    return std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.right) && std::isfinite(b.bottom) &&
           std::isfinite(b.faceConf);
}

TEST(Decoders, NonFiniteValuesDropTheirBoxes) {
    // Two candidate cells of the first UNI stride, (0, 0) and (2, 3); the second is poisoned.
    struct Case {
        size_t tensor;  // 0 score, 1 box distances
        uint32_t channel;
        float value;
    };
    const Case cases[] = {{0, 0, kNan}, {0, 0, kInf}, {1, 0, kNan}, {1, 2, kInf}, {1, 3, -kInf}};
    for (const Case& c : cases) {
        Heads m = UniHeads(1, -100.0f);
        for (uint32_t k = 0; k < 4; ++k) {
            m.At(1, k, 0, 0) = 0.5f;
            m.At(1, k, 2, 3) = 0.5f;
        }
        m.At(0, 0, 0, 0) = 1.0f;
        m.At(0, 0, 2, 3) = 1.0f;
        m.At(c.tensor, c.channel, 2, 3) = c.value;
        std::vector<TKFaceBBox> boxes;
        ASSERT_EQ(FaceNNCommonUtils::SCRFDDetectionOutUNI(m.shapes, ScrfdParam({1.0f}, 32, 32, 0.5f), m.Pointers(), 20,
                                                          boxes),
                  0);
        ASSERT_EQ(boxes.size(), 1u) << c.tensor << " " << c.channel << " " << c.value;
        EXPECT_FLOAT_EQ(boxes[0].left, 0.0f);
        EXPECT_TRUE(AllFinite(boxes[0]));
        EXPECT_EQ(boxes[0].faceID, 1);
    }
    // The three-tensor layout: a fine score or a distance that is not finite.
    for (const Case& c : cases) {
        Heads m;
        for (uint32_t side : {8u, 4u, 2u}) {
            m.Add(1, (side + 3) / 4, (side + 3) / 4, 1.0f);
            m.Add(1, side, side, -100.0f);
            m.Add(4, side, side, 0.5f);
        }
        m.At(1, 0, 0, 0) = 1.0f;
        m.At(1, 0, 2, 3) = 1.0f;
        m.At(c.tensor + 1, c.channel, 2, 3) = c.value;
        std::vector<TKFaceBBox> boxes;
        ASSERT_EQ(
            FaceNNCommonUtils::SCRFDDetectionOut(m.shapes, ScrfdParam({1.0f}, 64, 64, 0.5f), m.Pointers(), 20, boxes),
            0);
        ASSERT_EQ(boxes.size(), 1u) << c.tensor << " " << c.channel << " " << c.value;
        EXPECT_TRUE(AllFinite(boxes[0]));
    }
}

TEST(Decoders, NonFiniteValuesDropTheirLandmarkSets) {
    // Cells (0, 0) and (1, 2) score; the second carries a poisoned value in the tensor named.
    struct Case {
        size_t tensor;
        uint32_t channel;
        float value;
    };
    const Case cases[] = {{0, 0, kNan}, {0, 0, kInf}, {1, 1, kNan}, {2, 0, kNan}, {2, 211, -kInf}};
    for (const Case& c : cases) {
        Heads m;
        m.Add(1, 2, 3, -100.0f);
        m.Add(4, 2, 3, 0.5f);
        m.Add(212, 2, 3, 0.25f);
        m.At(0, 0, 0, 0) = 1.0f;
        m.At(0, 0, 1, 2) = 1.0f;
        m.At(c.tensor, c.channel, 1, 2) = c.value;
        std::vector<TKFacePoints> sets;
        ASSERT_EQ(FaceNNCommonUtils::SCRFDDetectionLandmarkOut(m.shapes, ScrfdParam({1.0f}, 30, 20, 0.5f), m.Pointers(),
                                                               5, sets),
                  0);
        ASSERT_EQ(sets.size(), 1u) << c.tensor << " " << c.channel;
        EXPECT_FLOAT_EQ(sets[0].left, -5.0f);  // the cell at (0, 0), numbered first
        EXPECT_EQ(sets[0].index, 1);
    }
}

TEST(Decoders, NonFiniteValuesDropYoloxBoxes) {
    struct Case {
        size_t tensor;  // of the 4-tensor head: 0 conf, 1 loc, 2 cls
        uint32_t channel;
        float value;
    };
    const Case cases[] = {{0, 0, kNan}, {0, 0, kInf}, {1, 0, kNan}, {1, 3, kInf}, {2, 1, kNan}, {1, 2, 200.0f}};
    for (const Case& c : cases) {
        Heads m = YoloxHead(true, 4, 4, 1, 1);
        m.At(3, 0, 0, 0) = 0.9f;
        std::fill(m.data[0].begin(), m.data[0].end(), 0.0f);
        m.At(0, 0, 0, 0) = 0.9f;
        m.At(0, 0, 2, 3) = 0.9f;
        m.At(c.tensor, c.channel, 2, 3) = c.value;  // exp(200) overflows to infinity
        std::vector<TKFaceBBox> boxes;
        ASSERT_EQ(FaceNNCommonUtils::YOLOXSingleHeadDetectionOut(m.Pointers(), YoloxParam(40, 40),
                                                                 FeatureMapParams{4, 4, 1, 1}, boxes),
                  0);
        ASSERT_EQ(boxes.size(), 1u) << c.tensor << " " << c.channel << " " << c.value;
        EXPECT_TRUE(AllFinite(boxes[0]));
    }
}

}  // namespace
