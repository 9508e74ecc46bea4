#pragma once

#include "RunState.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An open log file, or none. Every write goes straight to the operating
// system: no buffer of our own, so the file always holds every line written.
class LogWriter : public IterationLog {
public:
    enum class OpenResult { Opened, NoFreeName, CreateFailed };

    LogWriter() = default;
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;
    ~LogWriter() override;

    // Creates the lowest-numbered free "Kvor%04d.out" in directory ("" is the
    // current directory). A name is taken when creating it exclusively fails
    // because it exists; an existing file is never opened or overwritten.
    // On Opened, *name receives the file name (without the directory).
    OpenResult OpenNew(const std::string &directory, std::string *name);

    // Creates the file at path exclusively, for a caller that names the file
    // itself. False when it exists or cannot be created; *error then receives
    // the errno value (0 on success).
    bool CreateNamed(const std::string &path, int *error = nullptr);

    // Writes all of text, continuing after partial writes; false when the
    // operating system reports a failure before everything is written.
    bool Write(std::string_view text);

    // Closes the file if one is open; false when closing fails. Afterwards
    // no file is open either way.
    bool Close();

    bool IsOpen() const override { return fd_ >= 0; }

    // The iteration line: "%d" and ", %0.3f" per output, a line feed. Each
    // DAC level's item is formatted once per converter and then looked up
    // by its slot; a failed write closes the file.
    bool WriteOutputs(int iteration, const LevelTable &dac, const double *outputs, const int *slots,
                      std::size_t count, std::string &line) override;

    // The errno value of the last failed Write or Close (ENOSPC, EFBIG,
    // EIO...), 0 when none has failed since the file was opened.
    int LastError() const { return error_; }

private:
    const std::string &LevelText(const LevelTable &dac, int slot);

    int fd_ = -1;
    int error_ = 0;
    // The items of the levels of the converter last logged, by slot + 2
    // (empty: not formatted yet), and the converter they belong to.
    std::vector<std::string> levelTexts_;
    std::uint64_t levelsKey_[3] = {0, 0, 0};
};
