#include "platform/log/ai_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

ovra::LogSink& Sink() {
    static ovra::LogSink sink;
    return sink;
}

std::atomic<int> g_minLevel{ovra::AI_LOG_WARNING};

const char* LevelName(int level) {
    switch (level) {
        case ovra::AI_LOG_TRACE:
            return "T";
        case ovra::AI_LOG_INFO:
            return "I";
        case ovra::AI_LOG_WARNING:
            return "W";
        default:
            return "E";
    }
}

}  // namespace

extern "C" void AI_Log_Print(int level, const char* tag, const char* format, ...) {
    if (level < g_minLevel.load(std::memory_order_relaxed) || format == nullptr) {
        return;
    }
    char small[512];
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string line;
    if (needed < 0) {
        line = format;
    } else if (static_cast<size_t>(needed) < sizeof(small)) {
        line.assign(small, static_cast<size_t>(needed));
    } else {
        std::vector<char> big(static_cast<size_t>(needed) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        line.assign(big.data(), static_cast<size_t>(needed));
    }
    va_end(copy);
    const std::string tagText = tag != nullptr ? tag : "";
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        Sink()(level, tagText, line);
    } else {
        std::fprintf(stderr, "%s/%s: %s\n", LevelName(level), tagText.c_str(), line.c_str());
    }
}

namespace ovra {

void SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
}

void SetLogMinLevel(int level) { g_minLevel.store(level, std::memory_order_relaxed); }

int GetLogMinLevel() { return g_minLevel.load(std::memory_order_relaxed); }

}  // namespace ovra
