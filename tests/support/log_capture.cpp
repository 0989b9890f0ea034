#include "tests/support/log_capture.h"

#include "platform/log/ai_log.h"

namespace tarvik_test {

std::string ExtractMessage(const std::string& line) {
    static const std::string prefix = "::\"[CV]::\" \"";
    const size_t at = line.find(prefix);
    if (at == std::string::npos) {
        return line;
    }
    std::string message = line.substr(at + prefix.size());
    if (!message.empty() && message.back() == '"') {
        message.pop_back();
    }
    return message;
}

LogCapture::LogCapture() : savedLevel_(ovra::GetLogMinLevel()) {
    ovra::SetLogMinLevel(ovra::AI_LOG_TRACE);
    ovra::SetLogSink([this](int level, const std::string& tag, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(LogEntry{level, tag, line, ExtractMessage(line)});
    });
}

LogCapture::~LogCapture() {
    ovra::SetLogSink(nullptr);
    ovra::SetLogMinLevel(savedLevel_);
}

std::vector<LogEntry> LogCapture::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> out;
    for (const LogEntry& e : Entries()) {
        out.push_back(e.message);
    }
    return out;
}

std::vector<std::string> LogCapture::Messages(int level) const {
    std::vector<std::string> out;
    for (const LogEntry& e : Entries()) {
        if (e.level == level) {
            out.push_back(e.message);
        }
    }
    return out;
}

bool LogCapture::Has(const std::string& message) const { return Count(message) > 0; }

bool LogCapture::Has(int level, const std::string& message) const {
    for (const LogEntry& e : Entries()) {
        if (e.level == level && e.message == message) {
            return true;
        }
    }
    return false;
}

int LogCapture::Count(const std::string& message) const {
    int n = 0;
    for (const LogEntry& e : Entries()) {
        n += e.message == message ? 1 : 0;
    }
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

}  // namespace tarvik_test
