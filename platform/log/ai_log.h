// Platform logging call of the device, and the host-facing controls of our stand-in.
#ifndef TARVIK_PLATFORM_LOG_AI_LOG_H
#define TARVIK_PLATFORM_LOG_AI_LOG_H

#include <functional>
#include <string>

// Levels: 0 trace, 1 information, 2 warning, 3 error.
// The format carries printf conversions for every argument that follows it.
extern "C" void AI_Log_Print(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

namespace ovra {

enum AILogLevel : int { AI_LOG_TRACE = 0, AI_LOG_INFO = 1, AI_LOG_WARNING = 2, AI_LOG_ERROR = 3 };

// Receives every line at or above the minimum level: the level, the tag and the formatted line.
using LogSink = std::function<void(int level, const std::string& tag, const std::string& line)>;

// Installs a sink in place of standard error; an empty sink restores standard error. Thread-safe.
void SetLogSink(LogSink sink);

// Lines below this level are dropped before formatting (warning by default). Thread-safe.
void SetLogMinLevel(int level);
int GetLogMinLevel();

}  // namespace ovra

#endif
