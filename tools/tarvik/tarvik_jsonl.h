// One JSON line per frame: what every stage of the host loop produced (schema in the README).
#ifndef TARVIK_TOOLS_TARVIK_TARVIK_JSONL_H
#define TARVIK_TOOLS_TARVIK_TARVIK_JSONL_H

#include <string>

#include "tools/host/host_loop.h"

namespace tarvik_tool {

std::string FrameJson(const tarvik_host::HostFrameResult& result, int degree);

}  // namespace tarvik_tool

#endif
