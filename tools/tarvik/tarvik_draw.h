// Everything the tool draws on a frame, in one place: boxes with identifiers and scores, and one
// section per per-face result (points, pose, labels, mask). Sizes scale with the frame so labels
// stay readable from 720 x 528 upward.
#ifndef TARVIK_TOOLS_TARVIK_TARVIK_DRAW_H
#define TARVIK_TOOLS_TARVIK_TARVIK_DRAW_H

#include <opencv2/core.hpp>

#include "tools/host/host_loop.h"

namespace tarvik_tool {

void DrawFrameResult(cv::Mat& canvas, const tarvik_host::HostFrameResult& result);

}  // namespace tarvik_tool

#endif
