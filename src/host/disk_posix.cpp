// The machine's drive over POSIX files. DOS names arrive upper-cased
// (the program upper-cases what the user types), so every component is
// matched case-insensitively against what the directory holds; a name that
// matches nothing is used as given. Only regular files are opened, created
// over or erased: a directory, device, FIFO or socket named by the user is
// "access denied", never something we read from or truncate.
//
// A file whose owner lacks the write bit is read-only for everyone, root
// included, as the DOS read-only attribute is: the kernel would let root
// write it, and the user marked it so that nothing would.
#include "host/disk_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace host {

namespace {

using machine::DosError;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A DOS wildcard, any case: '*' any run of characters, '?' one.
bool wildcard_match(const char* pattern, const char* name) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') {
        for (const char* n = name;; ++n) {
            if (wildcard_match(pattern + 1, n)) return true;
            if (*n == '\0') return false;
        }
    }
    if (*name == '\0') return false;
    const bool same = *pattern == '?' || std::tolower(static_cast<unsigned char>(*pattern)) ==
                                              std::tolower(static_cast<unsigned char>(*name));
    return same && wildcard_match(pattern + 1, name + 1);
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The entry of `dir` that `component` names: itself when it exists as
// written, else the first (in byte order, so the choice is stable) whose
// name differs only in case, else the component as given.
std::string match_entry(const std::filesystem::path& dir, const std::string& component) {
    struct stat st;
    if (::lstat((dir / component).c_str(), &st) == 0) return component;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    std::string best;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (same_ignoring_case(name, component) && (best.empty() || name < best)) best = name;
    }
    return best.empty() ? component : best;
}

DosError name_error(int err) {
    switch (err) {
    case ENOENT: return machine::dos_file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return machine::dos_path_not_found;
    case EMFILE:
    case ENFILE: return machine::dos_too_many_open_files;
    case ENOSPC:
    case EDQUOT: return machine::dos_write_fault;
    case EIO: return machine::dos_read_fault;
    default: return machine::dos_access_denied;  // EACCES, EPERM, EROFS, EISDIR, EBUSY, ...
    }
}

DosError write_error(int err) {
    switch (err) {
    case EBADF: return machine::dos_access_denied;  // the handle was opened for reading
    default: return machine::dos_write_fault;       // ENOSPC, EDQUOT, EFBIG, EIO
    }
}

DosError read_error(int err) {
    switch (err) {
    case EBADF: return machine::dos_access_denied;  // opened for writing only
    default: return machine::dos_read_fault;
    }
}

// ENOENT is "file not found" when the directory exists and "path not
// found" when it does not, as DOS tells the two apart.
DosError missing_error(const std::filesystem::path& path) {
    struct stat st;
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return machine::dos_path_not_found;
    return machine::dos_file_not_found;
}

DosError errno_error(int err, const std::filesystem::path& path) {
    if (err == ENOENT) return missing_error(path);
    return name_error(err);
}

// What is at `path`, following links: 0 if a regular file, the DOS error
// otherwise (missing, or something that is not a file).
uint16_t regular_file(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno_error(errno, path);
    return S_ISREG(st.st_mode) ? machine::dos_ok : machine::dos_access_denied;
}

bool read_only(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// A regular file that may be changed: 0, else the DOS error.
uint16_t writable_file(const std::filesystem::path& path) {
    if (uint16_t e = regular_file(path)) return e;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && read_only(st)) return machine::dos_access_denied;
    return machine::dos_ok;
}

bool has_components(const char* name) {
    for (const char* p = name; *p; ++p)
        if (!is_separator(*p) && *p != '.') return true;
    return false;
}

// Files this process created and has not closed yet (a reception's
// temporary file): an abrupt end erases them, from a signal handler too,
// so the paths are kept ready in static storage.
struct Unfinished {
    volatile sig_atomic_t set = 0;
    char path[PATH_MAX] = {};
};
Unfinished unfinished[PosixDisk::max_handles];

void remember_unfinished(int slot, const std::filesystem::path& path) {
    Unfinished& u = unfinished[slot];
    u.set = 0;
    if (path.native().size() >= sizeof u.path) return;
    std::memcpy(u.path, path.c_str(), path.native().size() + 1);
    u.set = 1;
}

std::string trouble;

void set_trouble(const std::filesystem::path& path, const std::string& what) {
    trouble = path.string() + ": " + what;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string disk_trouble() { return trouble; }

void erase_unfinished_files() {
    for (Unfinished& u : unfinished) {
        if (!u.set) continue;
        u.set = 0;
        ::unlink(u.path);
    }
}

PosixDisk::PosixDisk(std::filesystem::path root) : root_(std::move(root)) {
    for (int& fd : fds_) fd = -1;
}

PosixDisk::~PosixDisk() {
    for (int i = 0; i < max_handles; ++i) {
        if (fds_[i] < 0) continue;
        ::close(fds_[i]);
        unfinished[i].set = 0;
    }
}

std::filesystem::path PosixDisk::resolve(const char* name) const {
    const char* p = name;
    // A drive letter names the one drive there is.
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') p += 2;
    std::filesystem::path path = is_separator(*p) ? std::filesystem::path("/") : root_;
    while (*p) {
        while (is_separator(*p)) ++p;
        const char* start = p;
        while (*p && !is_separator(*p)) ++p;
        std::string component(start, p);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            path /= component;
            continue;
        }
        path /= match_entry(path, component);
    }
    return path;
}

int PosixDisk::free_slot() const {
    for (int i = 0; i < max_handles; ++i)
        if (fds_[i] < 0) return i;
    return -1;
}

int PosixDisk::fd_of(int handle) const {
    return handle >= 0 && handle < max_handles ? fds_[handle] : -1;
}

uint16_t PosixDisk::open_regular(const char* name, int flags, int* handle) {
    *handle = -1;
    trouble.clear();
    if (!has_components(name)) return machine::dos_file_not_found;
    int slot = free_slot();
    if (slot < 0) return machine::dos_too_many_open_files;

    std::filesystem::path path = resolve(name);
    // Look before opening: O_TRUNC on a device, or an open that blocks on a
    // FIFO, must never happen. The fstat below closes the race.
    const bool writing = (flags & (O_WRONLY | O_RDWR | O_TRUNC)) != 0;
    struct stat st;
    bool creating = false;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            set_trouble(path, "not a regular file");
            return machine::dos_access_denied;
        }
        if (writing && read_only(st)) {
            set_trouble(path, "read-only (its owner may not write it)");
            return machine::dos_access_denied;
        }
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        set_trouble(path, errno_text(errno));
        return errno_error(errno, path);
    } else {
        // Nothing was there: if another process (another Gannet choosing
        // the same free name) creates it meanwhile, the file is theirs.
        creating = true;
        flags |= O_EXCL;
    }
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_trouble(path, errno_text(errno));
        return errno == EEXIST ? machine::dos_access_denied : errno_error(errno, path);
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_trouble(path, "not a regular file");
        return machine::dos_access_denied;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fds_[slot] = fd;
    paths_[slot] = path;
    *handle = slot;
    if (creating) remember_unfinished(slot, path);
    return machine::dos_ok;
}

uint16_t PosixDisk::create(const char* name, int* handle) {
    return open_regular(name, O_RDWR | O_CREAT | O_TRUNC, handle);
}

uint16_t PosixDisk::open(const char* name, machine::DosOpenMode mode, int* handle) {
    int flags;
    switch (mode) {
    case machine::dos_read_only: flags = O_RDONLY; break;
    case machine::dos_write_only: flags = O_WRONLY; break;
    case machine::dos_read_write: flags = O_RDWR; break;
    default: *handle = -1; return machine::dos_invalid_function;
    }
    return open_regular(name, flags, handle);
}

uint16_t PosixDisk::close(int handle) {
    trouble.clear();
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    fds_[handle] = -1;
    unfinished[handle].set = 0;
    // Linux releases the descriptor even when close reports an error; only
    // a lost deferred write (EIO) is worth telling.
    if (::close(fd) != 0 && errno == EIO) {
        set_trouble(paths_[handle], errno_text(EIO));
        return machine::dos_write_fault;
    }
    return machine::dos_ok;
}

uint16_t PosixDisk::read(int handle, uint8_t* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    trouble.clear();
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    while (*done < count) {
        ssize_t n = ::read(fd, buffer + *done, count - *done);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_trouble(paths_[handle], errno_text(errno));
            // What came before the error is the caller's; the error will
            // show again on the next read.
            return *done > 0 ? machine::dos_ok : read_error(errno);
        }
        if (n == 0) {
            // End of file: a short read, which the caller may take as a
            // failure; if it does, this says why.
            off_t end = ::lseek(fd, 0, SEEK_CUR);
            set_trouble(paths_[handle], "the file is " + std::to_string(end) + " bytes long; " +
                                            std::to_string(count) + " were to be read from byte " +
                                            std::to_string(end - off_t(*done)));
            break;
        }
        *done += static_cast<uint32_t>(n);
    }
    return machine::dos_ok;
}

uint16_t PosixDisk::write(int handle, const uint8_t* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    trouble.clear();
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    if (count == 0) {
        // DOS truncates the file at the position on a write of 0 bytes.
        off_t here = ::lseek(fd, 0, SEEK_CUR);
        if (here < 0 || ::ftruncate(fd, here) != 0) return write_error(errno);
        return machine::dos_ok;
    }
    while (*done < count) {
        ssize_t n = ::write(fd, buffer + *done, count - *done);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_trouble(paths_[handle], errno_text(errno));
            // A disk that fills part way through gives a short write, as on
            // DOS; the next write reports the fault itself.
            return *done > 0 ? machine::dos_ok : write_error(errno);
        }
        *done += static_cast<uint32_t>(n);
    }
    return machine::dos_ok;
}

uint16_t PosixDisk::seek(int handle, int64_t offset, machine::DosSeekFrom from, int64_t* position) {
    trouble.clear();
    *position = 0;
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    int whence;
    switch (from) {
    case machine::dos_seek_start: whence = SEEK_SET; break;
    case machine::dos_seek_current: whence = SEEK_CUR; break;
    case machine::dos_seek_end: whence = SEEK_END; break;
    default: return machine::dos_invalid_function;
    }
    off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) return machine::dos_invalid_function;  // before the start of the file
    *position = at;
    return machine::dos_ok;
}

uint16_t PosixDisk::erase(const char* name) {
    trouble.clear();
    if (!has_components(name)) return machine::dos_file_not_found;
    std::filesystem::path path = resolve(name);
    if (uint16_t e = writable_file(path)) return e;
    if (::unlink(path.c_str()) != 0) return errno_error(errno, path);
    return machine::dos_ok;
}

uint16_t PosixDisk::rename(const char* from, const char* to) {
    trouble.clear();
    if (!has_components(from) || !has_components(to)) return machine::dos_file_not_found;
    std::filesystem::path source = resolve(from);
    std::filesystem::path target = resolve(to);
    if (uint16_t e = writable_file(source)) return e;
    // An existing target is replaced, but only if it is a file that may be.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || read_only(st)) return machine::dos_access_denied;
        if (::lstat(source.c_str(), &st) == 0) {
            struct stat tt;
            if (::lstat(target.c_str(), &tt) == 0 && st.st_dev == tt.st_dev && st.st_ino == tt.st_ino)
                return machine::dos_ok;  // the same entry
        }
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
        if (errno == EXDEV) return 17;  // not same device
        return errno_error(errno, target);
    }
    // The new name should survive a crash as the data did (file_commit).
    std::filesystem::path dir = target.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return machine::dos_ok;
}

uint16_t PosixDisk::commit(int handle) {
    trouble.clear();
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return machine::dos_write_fault;
    return machine::dos_ok;
}

// DOS keeps local time; this drive keeps UTC, so that a time given in
// seconds since 1970 (a Ymodem block 0) passes through with no time zone.
uint16_t PosixDisk::file_time(int handle, uint16_t* date, uint16_t* time) {
    trouble.clear();
    *date = *time = 0;
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return machine::dos_access_denied;
    struct tm t {};
    const time_t seconds = st.st_mtim.tv_sec;
    if (!gmtime_r(&seconds, &t) || t.tm_year < 80 || t.tm_year > 80 + 127) return machine::dos_ok;  // 0: none
    *date = uint16_t((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    *time = uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    return machine::dos_ok;
}

uint16_t PosixDisk::set_file_time(int handle, uint16_t date, uint16_t time) {
    trouble.clear();
    int fd = fd_of(handle);
    if (fd < 0) return machine::dos_invalid_handle;
    struct tm t {};
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 15) - 1;
    t.tm_mday = date & 31;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    const timespec both[2] = {{timegm(&t), 0}, {timegm(&t), 0}};
    if (::futimens(fd, both) != 0) return errno_error(errno, paths_[handle]);
    return machine::dos_ok;
}

uint16_t PosixDisk::find(const char* pattern, int index, char* name, int size) {
    if (size > 0) name[0] = '\0';
    const std::string whole(pattern);
    size_t cut = whole.find_last_of("/\\:");
    const std::string dir = cut == std::string::npos ? "" : whole.substr(0, cut + 1);
    const std::string last = cut == std::string::npos ? whole : whole.substr(cut + 1);
    std::error_code ec;
    const std::filesystem::path where = dir.empty() ? root_ : resolve(dir.c_str());
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!wildcard_match(last.c_str(), entry.c_str())) continue;
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        found.push_back(entry);
    }
    if (ec && found.empty()) return machine::dos_path_not_found;
    std::sort(found.begin(), found.end());
    if (index < 0 || size_t(index) >= found.size()) return machine::dos_file_not_found;
    if (int(found[size_t(index)].size()) >= size) return machine::dos_file_not_found;
    std::memcpy(name, found[size_t(index)].c_str(), found[size_t(index)].size() + 1);
    return machine::dos_ok;
}

}  // namespace host
