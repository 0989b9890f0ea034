// Frame rotation and pixel conversion at 720p, 1080p and 4K beside the strongest peer here for exactly
// the same output, timed by turns on cold frames (tarvik_test.h), one thread:
//   rotate180_bgr   libyuv RGB24Mirror walking the source upwards (a negative height): the same bytes
//   rotate180_nv12  libyuv NV12Mirror walking upwards: the same bytes
//   rotate90/270_bgr   OpenCV's rotate: the same bytes (libyuv turns no 3-byte pixels)
//   rotate90/270_nv12  libyuv RotatePlane on the luma, and on the chroma as 16-bit pairs (RotatePlane_16),
//                      both into one tight NV12 buffer: the same bytes
//   nv12_bgr        libyuv NV12ToRGB24 and OpenCV's cvtColor: B,G,R of the same video-range frames; both
//                   round the BT.601 matrix their own way, so every byte is checked to be within 3 of ours
//   bgr_xbgr        libyuv RGB24ToARGB: the same three bytes per pixel; ours puts the fourth byte
//                   first as 0, libyuv last as 255 (checked as such)
// "<name>/copy" beside each gives RATIO_COPY: the kernel by turns with memcpy of the bytes it writes.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "algorithm/image_utils/convert_utils.h"
#include "algorithm/image_utils/rotate_utils.h"
#include "bench/bench_copy.h"
#include "bench/bench_pair.h"

namespace {

using tarvik_test::Pair;
using Frames = std::vector<std::vector<uint8_t>>;

struct FrameSize {
    const char* name;
    int width;
    int height;
};

constexpr FrameSize kSizes[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}, {"4k", 3840, 2160}};

// Cold frames of `bytes` and one output per side.
struct Buffers {
    std::shared_ptr<const Frames> frames;
    std::vector<uint8_t> ours;
    std::vector<uint8_t> peer;
};

std::shared_ptr<Buffers> MakeBuffers(size_t inBytes, size_t outBytes, std::shared_ptr<const Frames> frames = nullptr) {
    auto b = std::make_shared<Buffers>();
    b->frames = frames != nullptr ? std::move(frames) : tarvik_test::SharedColdFrames(inBytes);
    b->ours.assign(outBytes, 0);
    b->peer.assign(outBytes, 1);
    return b;
}

// Our kernel and the peer, both writing `outBytes` from a frame of `inBytes`, checked bit for bit, or
// every byte within `tolerance`.
template <typename Ours, typename Peer>
Pair KernelPair(size_t inBytes, size_t outBytes, Ours ours, Peer peer, int tolerance = 0,
                std::shared_ptr<const Frames> frames = nullptr) {
    auto b = MakeBuffers(inBytes, outBytes, std::move(frames));
    Pair p;
    p.inputs = b->frames->size();
    p.ours = [b, ours](size_t i) {
        ours((*b->frames)[i].data(), b->ours.data());
        benchmark::DoNotOptimize(b->ours.data());
    };
    p.peer = [b, peer](size_t i) {
        peer((*b->frames)[i].data(), b->peer.data());
        benchmark::DoNotOptimize(b->peer.data());
    };
    p.check = [b, tolerance]() -> std::string {
        for (size_t i = 0; i < b->ours.size(); ++i) {
            if (std::abs(static_cast<int>(b->ours[i]) - static_cast<int>(b->peer[i])) > tolerance) {
                return "byte " + std::to_string(i) + ": ours " + std::to_string(b->ours[i]) + ", peer " +
                       std::to_string(b->peer[i]) + " (tolerance " + std::to_string(tolerance) + ")";
            }
        }
        return std::string();
    };
    return p;
}

void RegisterRotations(const FrameSize& size) {
    const int w = size.width;
    const int h = size.height;
    const size_t bgr = static_cast<size_t>(w) * h * 3;
    const size_t nv12 = static_cast<size_t>(w) * h * 3 / 2;
    const std::string suffix = std::string("_") + size.name;
    const struct {
        const char* name;
        ovra::RotateAngle angle;
        cv::RotateFlags flag;
        libyuv::RotationMode mode;
    } turns[] = {{"rotate90", ovra::ROTATE_ANGLE_90, cv::ROTATE_90_CLOCKWISE, libyuv::kRotate90},
                 {"rotate180", ovra::ROTATE_ANGLE_180, cv::ROTATE_180, libyuv::kRotate180},
                 {"rotate270", ovra::ROTATE_ANGLE_270, cv::ROTATE_90_COUNTERCLOCKWISE, libyuv::kRotate270}};
    for (const auto& t : turns) {
        const ovra::RotateAngle angle = t.angle;
        const cv::RotateFlags flag = t.flag;
        const libyuv::RotationMode mode = t.mode;
        const auto oursBgr = [w, h, angle](const uint8_t* src, uint8_t* dst) {
            ovra::RotateUtils::RGBImgRotate(src, dst, w, h, angle);
        };
        const auto oursNv12 = [w, h, angle](const uint8_t* src, uint8_t* dst) {
            ovra::RotateUtils::YUVImgRotate(src, dst, w, h, angle, w);
        };
        const std::string bgrName = std::string(t.name) + "_bgr" + suffix;
        const std::string nv12Name = std::string(t.name) + "_nv12" + suffix;
        tarvik_test::RegisterPair(bgrName, [=] {
            if (angle == ovra::ROTATE_ANGLE_180) {
                return KernelPair(bgr, bgr, oursBgr, [w, h](const uint8_t* src, uint8_t* dst) {
                    libyuv::RGB24Mirror(src, w * 3, dst, w * 3, w, -h);
                });
            }
            return KernelPair(bgr, bgr, oursBgr, [w, h, flag](const uint8_t* src, uint8_t* dst) {
                const cv::Mat in(h, w, CV_8UC3, const_cast<uint8_t*>(src));
                cv::Mat out(w, h, CV_8UC3, dst);
                cv::rotate(in, out, flag);
            });
        });
        tarvik_test::RegisterPair(nv12Name, [=] {
            if (angle == ovra::ROTATE_ANGLE_180) {
                return KernelPair(nv12, nv12, oursNv12, [w, h](const uint8_t* src, uint8_t* dst) {
                    libyuv::NV12Mirror(src, w, src + static_cast<size_t>(w) * h, w, dst, w,
                                       dst + static_cast<size_t>(w) * h, w, w, -h);
                });
            }
            return KernelPair(nv12, nv12, oursNv12, [w, h, mode](const uint8_t* src, uint8_t* dst) {
                const size_t luma = static_cast<size_t>(w) * h;
                libyuv::RotatePlane(src, w, dst, h, w, h, mode);
                libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(src + luma), w / 2,
                                       reinterpret_cast<uint16_t*>(dst + luma), h / 2, w / 2, h / 2, mode);
            });
        });
        bench_copy::RegisterInterleaved(bgrName, bgr, [w, h, angle](uint8_t* dst) {
            auto frame =
                std::make_shared<std::vector<uint8_t>>(tarvik_test::RandomFrames(static_cast<size_t>(w) * h * 3, 1)[0]);
            return [frame, dst, w, h, angle] { ovra::RotateUtils::RGBImgRotate(frame->data(), dst, w, h, angle); };
        });
        bench_copy::RegisterInterleaved(nv12Name, nv12, [w, h, angle](uint8_t* dst) {
            auto frame = std::make_shared<std::vector<uint8_t>>(
                tarvik_test::RandomFrames(static_cast<size_t>(w) * h * 3 / 2, 1)[0]);
            return [frame, dst, w, h, angle] { ovra::RotateUtils::YUVImgRotate(frame->data(), dst, w, h, angle, w); };
        });
    }
}

// The peers and ours compute the same BT.601 matrix, each with its own fixed-point rounding.
constexpr int kNv12Tolerance = 3;

// Cold NV12 frames in video range, as a camera delivers them (luma 16 to 235, chroma 16 to 240): below
// 16 the conversions part ways by design (ours and OpenCV clamp the luma at 16, libyuv does not).
std::shared_ptr<const Frames> VideoRangeNv12(int w, int h) {
    static std::pair<size_t, std::shared_ptr<const Frames>> kept;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t bytes = luma * 3 / 2;
    if (kept.second == nullptr || kept.first != bytes) {
        kept.second.reset();
        Frames frames = tarvik_test::RandomFrames(bytes, tarvik_test::ColdFrames(bytes), 7);
        for (std::vector<uint8_t>& f : frames) {
            for (size_t i = 0; i < bytes; ++i) {
                f[i] = static_cast<uint8_t>(16 + f[i] * (i < luma ? 220 : 225) / 256);
            }
        }
        kept = {bytes, std::make_shared<const Frames>(std::move(frames))};
    }
    return kept.second;
}

void RegisterConversions(const FrameSize& size) {
    const int w = size.width;
    const int h = size.height;
    const size_t pixels = static_cast<size_t>(w) * h;
    const std::string suffix = std::string("_") + size.name;
    const auto nv12Ours = [w, h](const uint8_t* src, uint8_t* dst) {
        ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(const_cast<uint8_t*>(src), dst, {w, h, w}, w);
    };
    const struct {
        const char* name;
        bool opencv;
    } nv12Peers[] = {{"nv12_bgr", false}, {"nv12_bgr_opencv", true}};
    for (const auto& peerCase : nv12Peers) {
        const bool opencv = peerCase.opencv;
        tarvik_test::RegisterPair(peerCase.name + suffix, [=] {
            return KernelPair(
                pixels * 3 / 2, pixels * 3, nv12Ours,
                [w, h, opencv](const uint8_t* src, uint8_t* dst) {
                    if (opencv) {
                        const cv::Mat in(h * 3 / 2, w, CV_8UC1, const_cast<uint8_t*>(src));
                        cv::Mat out(h, w, CV_8UC3, dst);
                        cv::cvtColor(in, out, cv::COLOR_YUV2BGR_NV12);
                    } else {
                        libyuv::NV12ToRGB24(src, w, src + static_cast<size_t>(w) * h, w, dst, w * 3, w, h);
                    }
                },
                kNv12Tolerance, VideoRangeNv12(w, h));
        });
    }
    bench_copy::RegisterInterleaved("nv12_bgr" + suffix, pixels * 3, [w, h](uint8_t* dst) {
        auto frame =
            std::make_shared<std::vector<uint8_t>>(tarvik_test::RandomFrames(static_cast<size_t>(w) * h * 3 / 2, 1)[0]);
        return [frame, dst, w, h] { ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame->data(), dst, {w, h, w}, w); };
    });
    tarvik_test::RegisterPair("bgr_xbgr" + suffix, [=] {
        auto b = MakeBuffers(pixels * 3, pixels * 4);
        Pair p;
        p.inputs = b->frames->size();
        p.ours = [b, w, h](size_t i) {
            ovra::ConvertUtils::BGR2XBGR((*b->frames)[i].data(), b->ours.data(), w, h);
            benchmark::DoNotOptimize(b->ours.data());
        };
        p.peer = [b, w, h](size_t i) {
            libyuv::RGB24ToARGB((*b->frames)[i].data(), w * 3, b->peer.data(), w * 4, w, h);
            benchmark::DoNotOptimize(b->peer.data());
        };
        p.check = [b]() -> std::string {
            for (size_t px = 0; px < b->ours.size() / 4; ++px) {
                const uint8_t* o = &b->ours[4 * px];
                const uint8_t* q = &b->peer[4 * px];
                if (o[0] != 0 || q[3] != 255 || o[1] != q[0] || o[2] != q[1] || o[3] != q[2]) {
                    return "pixel " + std::to_string(px);
                }
            }
            return std::string();
        };
        return p;
    });
    bench_copy::RegisterInterleaved("bgr_xbgr" + suffix, pixels * 4, [w, h](uint8_t* dst) {
        auto frame =
            std::make_shared<std::vector<uint8_t>>(tarvik_test::RandomFrames(static_cast<size_t>(w) * h * 3, 1)[0]);
        return [frame, dst, w, h] { ovra::ConvertUtils::BGR2XBGR(frame->data(), dst, w, h); };
    });
}

int RegisterAll() {
    cv::setNumThreads(1);
    for (const FrameSize& size : kSizes) {
        RegisterRotations(size);
        RegisterConversions(size);
    }
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
