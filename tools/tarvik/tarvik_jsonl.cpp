#include "tools/tarvik/tarvik_jsonl.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace tarvik_tool {

namespace {

// JSON has no NaN or infinity: such a value is written as null.
std::string Num(float v, int decimals = 2) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, static_cast<double>(v));
    return buf;
}

std::string Box(const ovra::TKFaceBBox& b) {
    return "[" + Num(b.left, 3) + "," + Num(b.top, 3) + "," + Num(b.right, 3) + "," + Num(b.bottom, 3) + "]";
}

// A detector box carries the detection confidence, a tracker box the tracker's peak score.
std::string Scored(const ovra::TKFaceBBox& b, bool detection) {
    return std::string("{\"box\":") + Box(b) + (detection ? ",\"conf\":" : ",\"peak\":") + Num(b.faceConf, 4) + "}";
}

std::string Pose(const ovra::TKFaceEulerAngle& a) {
    return "{\"yaw\":" + Num(a.yaw) + ",\"pitch\":" + Num(a.pitch) + ",\"roll\":" + Num(a.roll) + "}";
}

}  // namespace

std::string FrameJson(const tarvik_host::HostFrameResult& r, int degree) {
    std::ostringstream line;
    line << "{\"frame\":" << r.index << ",\"source\":\"" << (r.detection ? "detector" : "tracker") << "\""
         << ",\"early\":" << (r.earlyDetection ? "true" : "false") << ",\"degree\":" << degree
         << ",\"status\":" << r.status << ",\"failed_stage\":";
    if (r.failedStage >= 0) {
        line << "\"" << tarvik_host::HostStageName(r.failedStage) << "\"";
    } else {
        line << "null";
    }
    line << ",\"detector\":[";
    for (size_t i = 0; i < r.detected.size(); ++i) {
        line << (i ? "," : "") << Scored(r.detected[i], true);
    }
    line << "],\"tracker\":[";
    for (size_t i = 0; i < r.tracked.size(); ++i) {
        line << (i ? "," : "") << Scored(r.tracked[i], false);
    }
    line << "],\"faces\":[";
    size_t kept = 0;
    for (size_t i = 0; i < r.smoothed.size() && i < r.matched.size(); ++i) {
        const bool isKept = r.smoothed[i].faceID >= 0;
        line << (i ? "," : "") << "{\"id\":" << r.matched[i].faceID << ",\"verdict\":\""
             << (isKept ? "kept" : "rejected") << "\",\"input\":" << Scored(r.matched[i], r.detection)
             << ",\"smoothed\":" << Box(r.smoothed[i]);
        if (isKept && kept < r.faces.size()) {
            const tarvik_host::HostFace& face = r.faces[kept++];
            if (face.hasPoints) {
                line << ",\"points\":[";
                for (uint32_t k = 0; k < face.points.pointNum && k < 145; ++k) {
                    line << (k ? "," : "") << "[" << Num(face.points.x[k], 1) << "," << Num(face.points.y[k], 1) << "]";
                }
                line << "]";
            }
            if (face.hasAngle) {
                line << ",\"angle\":" << Pose(face.angle);
            }
        }
        line << "}";
    }
    line << "]}";
    return line.str();
}

}  // namespace tarvik_tool
