#include "tools/tarvik/tarvik_jsonl.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "tools/tarvik/tarvik_objects.h"

namespace tarvik_tool {

namespace {

// JSON has no NaN or infinity: such a value is written as null.
std::string Num(float v, int decimals = 2) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buf[48];
    // The longest finite float has 39 integer digits; with sign, point, 4 decimals and terminator
    // that is 46 bytes. More than 6 decimals could be cut short by the 48-byte buffer.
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

// An object box (frame pixels) with its label, name and score.
std::string Object(const ovra::DetectionBox& b, bool named) {
    std::string s = "{\"box\":[" + Num(b.x1, 1) + "," + Num(b.y1, 1) + "," + Num(b.x2, 1) + "," + Num(b.y2, 1) + "]";
    if (named) {
        s += ",\"label\":" + std::to_string(b.label) + ",\"name\":\"" + ObjectName(b.label) + "\"";
    }
    return s + ",\"conf\":" + Num(b.score, 4) + "}";
}

std::string Pose(const ovra::TKFaceEulerAngle& a) {
    return "{\"yaw\":" + Num(a.yaw) + ",\"pitch\":" + Num(a.pitch) + ",\"roll\":" + Num(a.roll) + "}";
}

std::string List(const float* v, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += (i ? "," : "") + Num(v[i], 3);
    }
    return s + "]";
}

std::string Attributes(const ovra::TKFaceAttr& a) {
    return "{\"age\":" + Num(a.age, 1) + ",\"gender\":" + List(a.gender, 2) + ",\"race\":" + List(a.race, 3) +
           ",\"expression\":" + List(a.expression, 4) + ",\"eye\":" + List(a.eye, 2) + "}";
}

// Side, the number of face cells, and the rows of the mask as strings of 0 and 1.
std::string MaskSummary(const ovra::TKFaceMask& m) {
    // A size outside 1 to 64 becomes 0, which skips both loops and yields "rows":[] with 0 ones.
    // It also keeps the index r * side + c below 4096.
    const int side = m.maskSize > 0 && m.maskSize <= 64 ? m.maskSize : 0;
    int ones = 0;
    std::string rows = "[";
    for (int r = 0; r < side; ++r) {
        rows += (r ? ",\"" : "\"");
        for (int c = 0; c < side; ++c) {
            const bool on = m.mask[r * side + c] != 0;
            ones += on ? 1 : 0;
            rows += on ? '1' : '0';
        }
        rows += "\"";
    }
    return "{\"size\":" + std::to_string(side) + ",\"ones\":" + std::to_string(ones) + ",\"rows\":" + rows + "]}";
}

}  // namespace

std::string FrameJson(const tarvik_host::HostFrameResult& r, int degree) {
    std::ostringstream line;
    line << "{\"frame\":" << r.index << ",\"source\":\"" << (r.detection ? "detector" : "tracker") << "\""
         << ",\"early\":" << (r.earlyDetection ? "true" : "false") << ",\"cut\":" << (r.cut ? "true" : "false")
         << ",\"degree\":" << degree << ",\"status\":" << r.status << ",\"failed_stage\":";
    if (r.failedStage >= 0) {
        line << "\"" << tarvik_host::HostStageName(r.failedStage) << "\"";
    } else {
        line << "null";
    }
    line << ",\"detector\":[";
    for (size_t i = 0; i < r.detected.size(); ++i) {
        line << (i ? "," : "") << Scored(r.detected[i], true);
    }
    for (size_t i = 0; i < r.notFaces.size(); ++i) {
        line << (i || !r.detected.empty() ? "," : "") << Scored(r.notFaces[i], true);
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
        if (i < r.heldInput.size() && r.heldInput[i]) {
            line << ",\"held\":true";
        }
        if (isKept && kept < r.faces.size()) {
            const tarvik_host::HostFace& face = r.faces[kept++];
            if (face.hasPoints) {
                line << ",\"points\":[";
                for (uint32_t k = 0; k < face.points.pointNum && k < 145; ++k) {
                    line << (k ? "," : "") << "[" << Num(face.points.x[k], 2) << "," << Num(face.points.y[k], 2) << "]";
                }
                line << "]";
            }
            if (face.hasPose) {
                line << ",\"pose\":" << Pose(face.pose);
            }
            if (face.hasOcclusion) {
                line << ",\"occlusion\":" << List(face.occlusion.occlusion, 4);
            }
            if (face.hasAngle) {
                line << ",\"angle\":" << Pose(face.angle);
            }
            if (face.hasDirection) {
                line << ",\"direction\":" << static_cast<int>(face.direction);
            }
            if (face.hasAttr) {
                line << ",\"attributes\":" << Attributes(face.attr);
            }
            if (face.hasMask) {
                line << ",\"mask\":" << MaskSummary(face.mask);
            }
        }
        line << "}";
    }
    // Detected boxes the face/non-face engine turned away: handed to neither trackers nor smoother.
    for (size_t i = 0; i < r.notFaces.size() && i < r.notFaceConf.size(); ++i) {
        line << (i || !r.smoothed.empty() ? "," : "")
             << "{\"id\":-1,\"verdict\":\"not a face\",\"input\":" << Scored(r.notFaces[i], true)
             << ",\"face_conf\":" << Num(r.notFaceConf[i], 4) << "}";
    }
    line << "]";
    if (!r.objects.empty() || !r.touch.empty()) {
        line << ",\"objects\":[";
        for (size_t i = 0; i < r.objects.size(); ++i) {
            line << (i ? "," : "") << Object(r.objects[i], true);
        }
        line << "],\"touch\":" << (r.touch.empty() ? std::string("null") : Object(r.touch[0], false));
    }
    line << "}";
    return line.str();
}

}  // namespace tarvik_tool
