// The object side of the tool: the multitask detector and the touch detector as a camera service
// gets them from the factory, and the names of the multitask container's seven categories.
#ifndef TARVIK_TOOLS_TARVIK_TARVIK_OBJECTS_H
#define TARVIK_TOOLS_TARVIK_TARVIK_OBJECTS_H

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {
class DetectionBase;
class TouchDetection;
}  // namespace ovra

namespace tarvik_tool {

// The category name of a multitask object label (1..7), "object" for any other label.
const char* ObjectName(int label);

// The engines of "Detection" (model "DETECTION") and "TouchDetection" through the factory, their
// files resolved in folder (which holds the device's containers under the registered names); null
// after the library's log said why.
std::shared_ptr<ovra::DetectionBase> CreateMultitaskDetector(const std::string& folder, int device);
std::shared_ptr<ovra::TouchDetection> CreateTouchDetector(const std::string& folder, int device);

// The object under the touched point (x, y) of the frame, in frame pixels: the touch engine's one
// box (fractions of the frame) in out. 1 when the engine fails.
int RunTouch(ovra::TouchDetection& touch, const ovra::AIImageInfo& image, int x, int y,
             std::vector<ovra::DetectionBox>& out);

}  // namespace tarvik_tool

#endif
