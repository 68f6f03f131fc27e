#include "host/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host_notice.h"

namespace host {

namespace {

constexpr size_t buffer_size = 4096;

class CaptureFile : public machine::Printer {
public:
    int fd = -1;
    std::string path;
    char buffer[buffer_size] = {};
    // Written by the program, read by the fatal handler.
    volatile size_t length = 0;
    bool failing = false;  // the last write failed: one notice per run of failures
    uint64_t lost = 0;
    int last_error = 0;

    void print(uint8_t byte) override {
        if (fd < 0) return;
        if (length == buffer_size) flush();
        buffer[length] = char(byte);
        length = length + 1;
    }

    void flush() {
        size_t done = 0;
        const size_t n = length;
        while (done < n) {
            ssize_t w = write(fd, buffer + done, n - done);
            if (w > 0) {
                done += size_t(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            fail(w < 0 ? errno : ENOSPC, n - done);
            length = 0;
            return;
        }
        length = 0;
        if (n > 0) failing = false;
    }

    void fail(int error, size_t bytes) {
        lost += bytes;
        last_error = error;
        if (failing) return;
        failing = true;
        host_notice("Capture: " + path + ": " + std::strerror(error) + " - bytes lost, the session goes on");
    }
};

CaptureFile capture;

// What the file must not be, or null: a regular file, or one of the kernel's
// sinks /dev/null and /dev/full (known by their device numbers, whatever
// the name). A terminal would show the remote's raw bytes, a FIFO can hold
// the start up with no reader, and other devices have effects of their own.
const char* unfit(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && (minor(st.st_rdev) == 3 || minor(st.st_rdev) == 7))
        return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a device";
}

}  // namespace

bool capture_open(const std::string& path, std::string* error) {
    auto refuse = [&](const char* what) {
        *error = "--capture " + path + ": " + what + ", not a file (the capture goes to a regular file, or /dev/null)";
        return false;
    };
    struct stat st {};
    // Looked at before it is opened: opening a device or a FIFO is not harmless.
    if (::stat(path.c_str(), &st) == 0 && unfit(st)) return refuse(unfit(st));
    // O_NONBLOCK and O_NOCTTY in case it changed meanwhile: the open must not wait.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        *error = "--capture " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0) {
        *error = "--capture " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (unfit(st)) {
        ::close(fd);
        return refuse(unfit(st));
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    capture.fd = fd;
    capture.path = path;
    return true;
}

machine::Printer* capture_printer() { return capture.fd >= 0 ? &capture : nullptr; }

void capture_flush() {
    if (capture.fd >= 0 && capture.length > 0) capture.flush();
}

std::string capture_close() {
    if (capture.fd < 0) return "";
    capture.flush();
    std::string trouble;
    if (capture.lost > 0)
        trouble = std::to_string(capture.lost) + " bytes not kept (" + std::strerror(capture.last_error) + ")";
    if (close(capture.fd) != 0) trouble += (trouble.empty() ? "" : "; ") + std::string("closing: ") + std::strerror(errno);
    capture.fd = -1;
    return trouble.empty() ? "" : "--capture " + capture.path + ": " + trouble;
}

void capture_emergency_flush() {
    const size_t n = capture.length;
    if (capture.fd < 0 || n == 0) return;
    ssize_t ignored = write(capture.fd, capture.buffer, n);
    (void)ignored;
}

}  // namespace host
