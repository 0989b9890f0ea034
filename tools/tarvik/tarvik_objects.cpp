#include "tools/tarvik/tarvik_objects.h"

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/touch_detection/touch_detection.h"
#include "platform/camera/controls_3a_region.h"
#include "tools/host/host_frames.h"

namespace tarvik_tool {

const char* ObjectName(int label) {
    static const char* const kNames[] = {"person", "bicycle", "car", "motorcycle", "cat", "dog", "cup"};
    return label >= 1 && label <= 7 ? kNames[label - 1] : "object";
}

std::shared_ptr<ovra::DetectionBase> CreateMultitaskDetector(const std::string& folder, int device) {
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(folder, folder);
    return ovra::TarvikFactory().CreateDetection("DETECTION", tarvik_host::DeviceOptions(device));
}

std::shared_ptr<ovra::TouchDetection> CreateTouchDetector(const std::string& folder, int device) {
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(folder, folder);
    return ovra::TarvikFactory().CreateTouchDetection("TouchDetection", tarvik_host::DeviceOptions(device));
}

int RunTouch(ovra::TouchDetection& touch, const ovra::AIImageInfo& image, int x, int y,
             std::vector<ovra::DetectionBox>& out) {
    // The camera's 3A region: a small square round the point, in a coordinate space of the frame's
    // own size (the engine takes the middle of the region).
    vq::Controls3ARegion region;
    region.left = x - 8;
    region.right = x + 8;
    region.top = y - 8;
    region.bottom = y + 8;
    region.coordWidth = static_cast<int32_t>(image.width);
    region.coordHeight = static_cast<int32_t>(image.height);
    out.clear();
    return touch.Process(image, region, out) == 0 ? 0 : 1;
}

}  // namespace tarvik_tool
