#include "tools/tarvik/tarvik_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tools/tarvik/tarvik_objects.h"

namespace tarvik_tool {

namespace {

const cv::Scalar kRejected(0, 0, 255);

cv::Scalar IdColour(int id) {
    static const cv::Scalar colours[] = {{60, 220, 60},  {60, 160, 255}, {255, 120, 60},
                                         {220, 60, 220}, {60, 220, 220}, {255, 220, 60}};
    return id < 0 ? kRejected : colours[id % 6];
}

struct Style {
    double fontScale;
    int thickness;
    int line;
};

Style StyleFor(const cv::Mat& canvas) {
    const double scale = std::max(1.0, std::min(canvas.cols, canvas.rows) / 528.0);
    return {0.55 * scale, std::max(1, static_cast<int>(scale + 0.5)), std::max(2, static_cast<int>(2 * scale))};
}

// Text on a dark band so it reads on any background.
void Label(cv::Mat& canvas, const std::string& text, cv::Point origin, const cv::Scalar& colour, const Style& s) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, s.fontScale, s.thickness, &baseline);
    origin.x = std::max(0, std::min(origin.x, canvas.cols - size.width));
    origin.y = std::max(size.height + 2, std::min(origin.y, canvas.rows - baseline));
    cv::rectangle(canvas, origin + cv::Point(-1, baseline), origin + cv::Point(size.width + 1, -size.height - 2),
                  cv::Scalar(0, 0, 0), cv::FILLED);
    cv::putText(canvas, text, origin, cv::FONT_HERSHEY_SIMPLEX, s.fontScale, colour, s.thickness, cv::LINE_AA);
}

cv::Rect BoxRect(const ovra::TKFaceBBox& b) {
    return cv::Rect(cv::Point(static_cast<int>(b.left), static_cast<int>(b.top)),
                    cv::Point(static_cast<int>(b.right), static_cast<int>(b.bottom)));
}

// Boxes as the smoother judged them: kept faces in their identifier's colour, rejected ones red
// with the identifier they had and the score that failed, held ones marked so.
void DrawBoxes(cv::Mat& canvas, const tarvik_host::HostFrameResult& r, const Style& s) {
    for (size_t i = 0; i < r.smoothed.size() && i < r.matched.size(); ++i) {
        const ovra::TKFaceBBox& b = r.smoothed[i];
        const bool kept = b.faceID >= 0;
        const cv::Rect rect = BoxRect(b);
        cv::rectangle(canvas, rect, IdColour(b.faceID), s.line);
        char text[64];
        if (i < r.heldInput.size() && r.heldInput[i]) {
            // A face the detector missed, carried at its last box: it has no score of this frame.
            std::snprintf(text, sizeof(text), "%s%d held", kept ? "#" : "x", r.matched[i].faceID);
        } else {
            std::snprintf(text, sizeof(text), "%s%d %s %.2f", kept ? "#" : "x", r.matched[i].faceID,
                          r.detection ? "conf" : "peak", r.matched[i].faceConf);
        }
        Label(canvas, text, rect.tl() + cv::Point(0, -4), IdColour(b.faceID), s);
    }
}

// The mask, stretched over the face box and tinted in the face's colour.
void DrawMask(cv::Mat& canvas, const tarvik_host::HostFace& face, const cv::Scalar& colour) {
    const int side = face.mask.maskSize;
    const cv::Rect box = BoxRect(face.box) & cv::Rect(0, 0, canvas.cols, canvas.rows);
    if (side <= 0 || side > 64 || box.width < 1 || box.height < 1) {
        return;
    }
    cv::Mat cells(side, side, CV_8U, const_cast<uint8_t*>(face.mask.mask));
    cv::Mat stretched;
    cv::resize(cells, stretched, box.size(), 0, 0, cv::INTER_NEAREST);
    cv::Mat roi = canvas(box);
    cv::Mat tint(roi.size(), roi.type(), colour);
    cv::Mat blended;
    cv::addWeighted(roi, 0.75, tint, 0.25, 0, blended);
    blended.copyTo(roi, stretched);
    // Its outline, where person meets background.
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(stretched, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(roi, contours, -1, colour, 1, cv::LINE_AA);
}

// Head-pose axes from the nose (point 26 of the 71-point layout, else the box centre): x (red) to
// the face's left of the image, y (green) down, z (blue) away from the camera, turned by the face
// angle service's pitch, yaw and roll (R = Rz(roll) Ry(yaw) Rx(-pitch), its decomposition).
void DrawPoseAxes(cv::Mat& canvas, const tarvik_host::HostFace& face, const Style& s) {
    const double d = 3.14159265358979 / 180.0;
    const double a = -face.angle.pitch * d, b = face.angle.yaw * d, c = face.angle.roll * d;
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) {
        return;
    }
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
    const cv::Matx33d ry(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
    const cv::Matx33d rz(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    const cv::Matx33d r = rz * ry * rx;
    cv::Point2d origin((face.box.left + face.box.right) / 2, (face.box.top + face.box.bottom) / 2);
    if (face.hasPoints && face.points.pointNum == 71) {
        origin = {face.points.x[26], face.points.y[26]};
    }
    const double length = 0.4 * (face.box.right - face.box.left);
    const cv::Scalar colours[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    for (int k = 0; k < 3; ++k) {
        const cv::Point2d tip = origin + length * cv::Point2d(r(0, k), r(1, k));
        cv::arrowedLine(canvas, origin, tip, colours[k], s.thickness + 1, cv::LINE_AA, 0, 0.15);
    }
}

// The attribute label as the packaged networks mean the scores: gender 1 is the male
// probability, expressions 0 to 3 are neutral, happy, surprised and negative.
std::string AttributeLabel(const ovra::TKFaceAttr& attr) {
    static const char* const expressions[4] = {"neutral", "happy", "surprised", "negative"};
    int e = 0;
    for (int k = 1; k < 4; ++k) {
        e = attr.expression[k] > attr.expression[e] ? k : e;
    }
    const bool male = attr.gender[1] > attr.gender[0];
    char text[96];
    std::snprintf(text, sizeof(text), "age %.0f %s %.2f %s %.2f", attr.age, male ? "male" : "female",
                  male ? attr.gender[1] : attr.gender[0], expressions[e], attr.expression[e]);
    return text;
}

// Per-face results: mask, landmark points, then one label line each for pose, direction and
// attributes under the box.
void DrawFaces(cv::Mat& canvas, const tarvik_host::HostFrameResult& r, const Style& s) {
    for (const tarvik_host::HostFace& face : r.faces) {
        const cv::Scalar colour = IdColour(face.box.faceID);
        if (face.hasMask) {
            DrawMask(canvas, face, colour);
        }
        if (face.hasAngle) {
            DrawPoseAxes(canvas, face, s);
        }
        if (face.hasPoints) {
            for (uint32_t k = 0; k < face.points.pointNum && k < 145; ++k) {
                cv::circle(canvas, cv::Point(static_cast<int>(face.points.x[k]), static_cast<int>(face.points.y[k])),
                           s.thickness + 1, colour, cv::FILLED);
            }
        }
        const cv::Rect box = BoxRect(face.box);
        std::vector<std::string> lines;
        char text[96];
        if (face.hasAngle) {
            std::snprintf(text, sizeof(text), "yaw %.0f pitch %.0f roll %.0f", face.angle.yaw, face.angle.pitch,
                          face.angle.roll);
            lines.push_back(text);
        }
        if (face.hasDirection) {
            std::snprintf(text, sizeof(text), "upright by %d", static_cast<int>(face.direction));
            lines.push_back(text);
        }
        if (face.hasAttr) {
            lines.push_back(AttributeLabel(face.attr));
        }
        const int step = static_cast<int>(22 * s.fontScale / 0.55);
        for (size_t i = 0; i < lines.size(); ++i) {
            Label(canvas, lines[i], cv::Point(box.x, box.y + box.height + step * static_cast<int>(i + 1)), colour, s);
        }
    }
}

}  // namespace

// The multitask detector's objects with their names (green), the touched object (magenta).
void DrawObjects(cv::Mat& canvas, const tarvik_host::HostFrameResult& r, const Style& s) {
    for (const ovra::DetectionBox& b : r.objects) {
        const cv::Rect rect(cv::Point(int(b.x1), int(b.y1)), cv::Point(int(b.x2), int(b.y2)));
        cv::rectangle(canvas, rect, {0, 200, 0}, s.thickness);
        char text[48];
        std::snprintf(text, sizeof(text), "%s %.2f", ObjectName(b.label), static_cast<double>(b.score));
        Label(canvas, text, rect.tl() + cv::Point(2, s.line + 14), {0, 200, 0}, s);
    }
    for (const ovra::DetectionBox& b : r.touch) {
        cv::rectangle(canvas, cv::Point(int(b.x1), int(b.y1)), cv::Point(int(b.x2), int(b.y2)), {255, 0, 255}, s.line);
    }
}

void DrawFrameResult(cv::Mat& canvas, const tarvik_host::HostFrameResult& result) {
    const Style s = StyleFor(canvas);
    DrawObjects(canvas, result, s);
    DrawBoxes(canvas, result, s);
    DrawFaces(canvas, result, s);
    char text[64];
    std::snprintf(text, sizeof(text), "%d %s%s", result.index, result.detection ? "detector" : "tracker",
                  result.cut ? " cut" : "");
    Label(canvas, text, {6, 24}, result.detection ? cv::Scalar(0, 200, 255) : cv::Scalar(255, 200, 0), s);
}

}  // namespace tarvik_tool
