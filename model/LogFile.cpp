#include "LogFile.h"

#include "LogText.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Creates path exclusively; the file descriptor, or -1 with errno set.
int CreateExclusive(const std::string &path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

LogWriter::~LogWriter()
{
    Close();
}

LogWriter::OpenResult LogWriter::OpenNew(const std::string &directory, std::string *name)
{
    Close();
    for (int number = 0; number < kLogNumberLimit; ++number) {
        const std::string fileName = LogFileName(number);
        const std::string path = directory.empty() ? fileName : directory + "/" + fileName;
        const int fd = CreateExclusive(path);
        if (fd >= 0) {
            fd_ = fd;
            error_ = 0;
            if (name)
                *name = fileName;
            return OpenResult::Opened;
        }
        // Only an existing file makes a name taken; anything else (no
        // permission, no such directory, disk full) will not get better with
        // the next number.
        if (errno != EEXIST)
            return OpenResult::CreateFailed;
    }
    return OpenResult::NoFreeName;
}

bool LogWriter::CreateNamed(const std::string &path, int *error)
{
    Close();
    const int fd = CreateExclusive(path);
    if (fd < 0) {
        if (error)
            *error = errno;
        return false;
    }
    fd_ = fd;
    error_ = 0;
    if (error)
        *error = 0;
    return true;
}

bool LogWriter::Write(std::string_view text)
{
    if (fd_ < 0) {
        error_ = EBADF;
        return false;
    }
    const char *data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        if (written == 0) {
            error_ = EIO;
            return false;
        }
        data += written;
        left -= std::size_t(written);
    }
    return true;
}

bool LogWriter::Close()
{
    if (fd_ < 0)
        return true;
    const int fd = fd_;
    fd_ = -1;
    // On Linux the descriptor is released even when close reports an error,
    // so it is never retried.
    if (::close(fd) == 0)
        return true;
    error_ = errno;
    return false;
}
