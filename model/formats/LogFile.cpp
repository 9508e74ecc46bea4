/*
 * Creates log files without replacing an existing one and writes iteration lines to them with
 * plain POSIX calls. Both ways of opening first close the current file, so one descriptor at a
 * time is held, and fd_ below zero means none. WriteOutputs joins cached level texts and freshly
 * formatted values into one line, hands it to Write and closes the log when that fails. error_
 * carries the errno value of a failed write or close to LastError.
 */
#include "LogFile.h"

#include "EngineLevels.h"
#include "LogText.h"

#include <algorithm>
#include <bit>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Creates path exclusively; the file descriptor, or -1 with errno set.
int CreateExclusive(const std::string &path)
{
    int fd;
    // A signal can interrupt open before it finishes. Only that case is tried again; other errors
    // go back to the caller in errno.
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
    // Closed before the search, so a result other than Opened leaves no file open.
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
        // write may take fewer bytes than asked: with 100 left and 60 taken, data moves on by 60
        // and the next pass offers 40.
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        // Taking zero bytes sets no errno, so EIO stands in for it and the loop cannot spin.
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

const std::string &LogWriter::LevelText(const LevelTable &dac, int slot)
{
    // Compared as bit patterns, so any change of range or resolution, even 0.0 to -0.0, discards
    // the cached texts.
    const std::uint64_t key[3] = {std::bit_cast<std::uint64_t>(dac.minimum()),
                                  std::bit_cast<std::uint64_t>(dac.maximum()),
                                  std::bit_cast<std::uint64_t>(dac.bits())};
    if (key[0] != levelsKey_[0] || key[1] != levelsKey_[1] || key[2] != levelsKey_[2]) {
        levelTexts_.clear();
        std::copy(key, key + 3, levelsKey_);
    }
    // Slots from -2 up are valid here: -2 goes to index 0 and slot 0 to index 2.
    const std::size_t index = std::size_t(slot + 2);
    if (index >= levelTexts_.size())
        levelTexts_.resize(index + 1);
    std::string &text = levelTexts_[index];
    // An item starts with a comma, so an empty string can only mean one not formatted yet. The
    // reference returned lasts until the next call, which may clear or grow the vector.
    if (text.empty())
        AppendLogItem(text, dac.LevelOf(slot));
    return text;
}

bool LogWriter::WriteOutputs(int iteration, const LevelTable &dac, const double *outputs, const int *slots,
                             std::size_t count, std::string &line)
{
    AppendIterationHead(line, iteration);
    for (std::size_t n = 0; n < count; ++n) {
        if (slots[n] != LevelTable::kNoSlot)
            line += LevelText(dac, slots[n]);
        else
            AppendLogItem(line, outputs[n]);
    }
    line += '\n';
    if (Write(line))
        return true;
    Close();
    return false;
}
