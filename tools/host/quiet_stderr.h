// Standard error kept quiet around OpenCV's video and image calls, whose back-ends print what they
// tried before a failure that the program reports in its own one line.
#ifndef TARVIK_TOOLS_HOST_QUIET_STDERR_H
#define TARVIK_TOOLS_HOST_QUIET_STDERR_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tarvik_host {

// Sends standard error to /dev/null until Restore() or the end of the scope.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            close(null);
        }
    }
    ~QuietStderr() { Restore(); }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    int saved_ = -1;
};

}  // namespace tarvik_host

#endif
