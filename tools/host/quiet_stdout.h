// Standard error kept quiet around OpenCV's video and image calls, whose back-ends print what they
// tried before a failure that the program reports in its own one line.
#ifndef TARVIK_TOOLS_HOST_QUIET_STDOUT_H
#define TARVIK_TOOLS_HOST_QUIET_STDOUT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tarvik_host {

// Sends file descriptor Fd to /dev/null until Restore() or the end of the scope.
template <int Fd>
class QuietStream {
public:
    QuietStream() {
        Flush();
        saved_ = dup(Fd);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) {
            dup2(null, Fd);
        }
        if (null >= 0) {
            close(null);
        }
    }
    ~QuietStream() { Restore(); }
    QuietStream(const QuietStream&) = delete;
    QuietStream& operator=(const QuietStream&) = delete;

    void Restore() {
        if (saved_ >= 0) {
            Flush();
            dup2(saved_, Fd);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    static void Flush() { std::fflush(Fd == STDOUT_FILENO ? stdout : stderr); }

    int saved_ = -1;
};

using QuietStderr = QuietStream<STDERR_FILENO>;

}  // namespace tarvik_host

#endif
