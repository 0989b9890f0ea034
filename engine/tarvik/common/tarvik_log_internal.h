// Logging of the face library. Every line goes through the platform call with the base name of the
// source file, the bare function name and the line, and the message text in double quotation marks.
// A source file that logs under another tag defines TK_LOG_TAG before including this header.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_TARVIK_LOG_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_COMMON_TARVIK_LOG_INTERNAL_H

#include "platform/log/ai_log.h"

#ifndef TK_LOG_TAG
#define TK_LOG_TAG "TKTarvik"
#endif

namespace ovra {

constexpr const char* TKLogBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace ovra

#define TK_LOG_PRINT(level, tag, fmt, ...)                                                                       \
    AI_Log_Print((level), (tag), "%s %s(%d)::\"[CV]::\" \"" fmt "\"", ::ovra::TKLogBaseName(__FILE__), __func__, \
                 __LINE__, ##__VA_ARGS__)

#define TK_LOGD(fmt, ...) TK_LOG_PRINT(0, TK_LOG_TAG, fmt, ##__VA_ARGS__)
#define TK_LOGI(fmt, ...) TK_LOG_PRINT(1, TK_LOG_TAG, fmt, ##__VA_ARGS__)
#define TK_LOGW(fmt, ...) TK_LOG_PRINT(2, TK_LOG_TAG, fmt, ##__VA_ARGS__)
#define TK_LOGE(fmt, ...) TK_LOG_PRINT(3, TK_LOG_TAG, fmt, ##__VA_ARGS__)

#endif
