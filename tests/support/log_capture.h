// Captures the library's log lines for a test's lifetime and extracts the quoted message text.
#ifndef TARVIK_TESTS_SUPPORT_LOG_CAPTURE_H
#define TARVIK_TESTS_SUPPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace tarvik_test {

struct LogEntry {
    int level;
    std::string tag;
    std::string line;     // the whole formatted line
    std::string message;  // the text between the quotation marks that follow the "[CV]::" prefix
};

class LogCapture {
public:
    // Captures every level (trace upward) while alive; restores standard error and the level after.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> Entries() const;
    std::vector<std::string> Messages() const;
    // Messages at one level, in order.
    std::vector<std::string> Messages(int level) const;
    bool Has(const std::string& message) const;
    bool Has(int level, const std::string& message) const;
    int Count(const std::string& message) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
    int savedLevel_;
};

// The message part of a formatted line, or the whole line when it has no library prefix.
std::string ExtractMessage(const std::string& line);

}  // namespace tarvik_test

#endif
