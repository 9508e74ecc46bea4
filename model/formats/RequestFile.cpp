/*
 * Turns a text of numbers into the values of a record's request plane. The three Read functions
 * differ only in where the bytes come from: each builds a RequestReader, feeds it pieces until the
 * input ends or a fault is found, and lets Finish report the fault or store the result. The Parser
 * behind it works byte by byte and gathers the values in its own vector, so the plane is written
 * only after the whole text has passed. The first error is kept and ends the parsing.
 */
#include "RequestFile.h"

#include "NumberText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Room per value for the value and its separators, however generously they
// are laid out; a file longer than that for its network is not read to its end.
constexpr std::size_t kBytesPerValue = 512;
// A fixed allowance on top, which matters for small networks: 1 x 1 gives 512 * (1 + 1) + 4096 =
// 5120 bytes.
constexpr std::size_t kSpareBytes = 4096;

constexpr std::size_t kChunkSize = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length of the UTF-8 sequence starting at text[pos] when it is a valid
// one (no overlong forms, no surrogates, at most U+10FFFF), else 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos)
{
    // No bounds check here: byte(1) and beyond may be read only after the length test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;   // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range shuts out the bad forms: E0 9F BF would be U+07FF, which fits in
        // two bytes, and ED A0 80 would be the surrogate U+D800.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Likewise F0 8F BF BF would be U+FFFF, which fits in three bytes, and F4 90 80 80 would
        // be U+110000, past the last code point.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

// A state machine with one byte of input per step. Bytes build up token_, separators turn it into
// a value, and line ends check the number of values and count the row. The state lives in the
// members, so a piece may end anywhere, even inside a number or between CR and LF.
class RequestReader::Parser {
public:
    // Rows and Cols are widened before they are multiplied, so the product is not formed in int.
    // The caller must have checked that both are positive.
    Parser(const std::string &name, const NetworkRecord &record)
        : name_(PrintableText(name)), rows_(record.Rows), cols_(record.Cols),
          byteLimit_(kBytesPerValue * (std::size_t(record.Rows) * std::size_t(record.Cols) + std::size_t(record.Rows))
                     + kSpareBytes)
    {
        values_.reserve(std::size_t(rows_) * std::size_t(cols_));
    }

    // Takes the next piece of the file; false once an error has been found,
    // after which nothing more needs to be read.
    bool Feed(std::string_view chunk)
    {
        if (error_)
            return false;
        // The byte-order mark is looked for in the first three bytes, which
        // may come in more than one piece.
        if (!startSeen_) {
            const std::size_t take = std::min(chunk.size(), kByteOrderMark.size() - start_.size());
            start_.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            // Still undecided: the bytes wait in start_ until a later piece or Finish settles the
            // matter.
            if (start_.size() < kByteOrderMark.size())
                return true;
            if (!StartDone())
                return false;
        }
        for (const char c : chunk) {
            if (!Byte(c))
                return false;
        }
        return true;
    }

    // The end of the file: the error, or nullopt with the values complete.
    std::optional<std::string> Finish()
    {
        // A text shorter than three bytes, such as "5", is still held in start_ and has to be
        // parsed now.
        if (!error_ && !startSeen_)
            StartDone();
        if (!error_ && crPending_) {
            // A last line ended by CR alone.
            crPending_ = false;
            EndLine();
        }
        // The last line may lack its line end. One that holds nothing but blanks is passed over,
        // as lineStarted_ is still false.
        if (!error_ && (lineStarted_ || !token_.empty()))
            EndLine();
        // Only too few rows can be left to report here, since StartContent refuses a surplus row
        // as soon as it begins.
        if (!error_ && rowsDone_ < rows_) {
            std::string message = "request file '" + name_ + "': ";
            AppendInt(message, rowsDone_);
            message += rowsDone_ == 1 ? " line" : " lines";
            message += " of values instead of ";
            AppendInt(message, rows_);
            error_ = message;
        }
        return error_;
    }

    const std::vector<double> &Values() const { return values_; }

private:
    // Passes the held bytes on to Byte, without the mark if there is one; the mark therefore does
    // not count towards byteLimit_.
    bool StartDone()
    {
        startSeen_ = true;
        std::string_view start = start_;
        if (start.substr(0, kByteOrderMark.size()) == kByteOrderMark)
            start.remove_prefix(kByteOrderMark.size());
        for (const char c : start) {
            if (!Byte(c))
                return false;
        }
        return true;
    }

    std::string Where() const
    {
        std::string text = "request file '" + name_ + "', line ";
        AppendInt(text, line_);
        return text;
    }

    // Returns false so that callers can record the error and stop in one statement.
    bool Fail(const std::string &message)
    {
        error_ = message;
        return false;
    }

    // Takes one byte through the state machine; false means that error_ has been set.
    bool Byte(char c)
    {
        if (++bytes_ > byteLimit_) {
            std::string message = "request file '" + name_ + "' is longer than ";
            AppendInt(message, static_cast<long long>(byteLimit_));
            message += " bytes, too long for a network of ";
            AppendInt(message, rows_);
            message += " x ";
            AppendInt(message, cols_);
            return Fail(message);
        }
        // A carriage return is judged by the byte after it: with '\n' it ends one line, with
        // anything else, a second '\r' included, it is a fault. At the end of the text Finish
        // accepts it as a line end.
        if (crPending_) {
            crPending_ = false;
            if (c == '\n')
                return EndLine();
            return Fail(Where() + ": a carriage return '\\r' inside the line");
        }
        switch (c) {
        case '\r':
            crPending_ = true;
            return true;
        case '\n':
            return EndLine();
        case ' ':
        case '\t':
            // A blank ends a value but leaves expectValue_ alone, so "1 , 2" reads like "1,2".
            return EndToken();
        case ',':
            // EndToken must run before the test below, because storing a value clears
            // expectValue_. In "1,,2" the second comma finds no token, the flag is still set, and
            // the line is refused; in ",1" valuesInLine_ is 0.
            if (!StartContent() || !EndToken())
                return false;
            if (expectValue_ || valuesInLine_ == 0)
                return Fail(Where() + ": empty value before a comma");
            expectValue_ = true;
            return true;
        default:
            if (token_.empty() && !StartContent())
                return false;
            // The limit keeps token_ from growing with the input, and the message quotes just the
            // first 24 bytes.
            if (token_.size() >= kMaxRequestValueLength) {
                std::string message = Where() + ": a value longer than ";
                AppendInt(message, static_cast<long long>(kMaxRequestValueLength));
                return Fail(message + " characters ('" + PrintableText(token_.substr(0, 24)) + "...')");
            }
            token_ += c;
            return true;
        }
    }

    // The first value or comma of a line: the line is a row of values.
    bool StartContent()
    {
        if (lineStarted_)
            return true;
        lineStarted_ = true;
        // Reached only by a value or a comma, so blank lines after the last row do no harm.
        if (rowsDone_ >= rows_) {
            std::string message = Where() + ": the network has only ";
            AppendInt(message, rows_);
            return Fail(message + (rows_ == 1 ? " row" : " rows"));
        }
        if (firstBlankLine_ != 0) {
            std::string message = "request file '" + name_ + "', line ";
            AppendInt(message, firstBlankLine_);
            message += ": 0 values instead of ";
            AppendInt(message, cols_);
            return Fail(message);
        }
        return true;
    }

    // Converts and stores the pending value. An empty token is no error, which lets blanks repeat
    // and stand next to commas or line ends.
    bool EndToken()
    {
        if (token_.empty())
            return true;
        const auto value = ParseDecimal(token_);
        if (!value)
            return Fail(Where() + ": " + InvalidDecimalText(PrintableText(token_)));
        // Checked before storing, so together with the row check values_ never outgrows the space
        // reserved for it.
        if (valuesInLine_ >= cols_) {
            std::string message = Where() + ": more than ";
            AppendInt(message, cols_);
            return Fail(message + (cols_ == 1 ? " value" : " values"));
        }
        values_.push_back(*value);
        ++valuesInLine_;
        expectValue_ = false;
        token_.clear();
        return true;
    }

    // Closes the line: the value still pending is stored first, as the count and the trailing
    // comma can be judged only after that.
    bool EndLine()
    {
        if (!EndToken())
            return false;
        if (lineStarted_) {
            if (expectValue_)
                return Fail(Where() + ": empty value after the last comma");
            if (valuesInLine_ != cols_) {
                std::string message = Where() + ": ";
                AppendInt(message, valuesInLine_);
                message += valuesInLine_ == 1 ? " value instead of " : " values instead of ";
                AppendInt(message, cols_);
                return Fail(message);
            }
            ++rowsDone_;
        } else if (firstBlankLine_ == 0) {
            firstBlankLine_ = line_;
        }
        // Advanced only after the checks, so that Where names the line that was at fault.
        // expectValue_ needs no reset, being false for any line that gets here.
        ++line_;
        lineStarted_ = false;
        valuesInLine_ = 0;
        return true;
    }

    std::string name_;
    int rows_;
    int cols_;
    std::size_t byteLimit_;
    std::size_t bytes_ = 0;
    std::string start_;         // the first bytes, until the byte-order mark is decided
    bool startSeen_ = false;
    long long line_ = 1;        // the line being read, counted from 1
    int rowsDone_ = 0;          // complete rows of values
    long long firstBlankLine_ = 0;   // a blank line since the last row, or 0
    bool lineStarted_ = false;  // this line has a value or a comma
    bool expectValue_ = false;  // a comma was seen since the last value
    bool crPending_ = false;    // the last byte was a carriage return
    int valuesInLine_ = 0;
    std::string token_;
    std::vector<double> values_;
    std::optional<std::string> error_;
};

namespace {

// The plane must have been allocated for the record's size.
std::optional<std::string> CheckPlane(const NetworkRecord &record)
{
    if (record.Rows < 1 || record.Cols < 1 || record.Rows > kMaxToolNetworkSize || record.Cols > kMaxToolNetworkSize
        || record.ReqPlane.rows() != record.Rows || record.ReqPlane.cols() != record.Cols)
        return std::string("the request plane has not been allocated for the network's size");
    return std::nullopt;
}

} // namespace

std::string PrintableText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c < 0x7F) {
            // Doubled so that a backslash in the text cannot be mistaken for the start of an
            // escape.
            if (c == '\\')
                out += '\\';
            out += char(c);
            ++pos;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            ++pos;
        } else if (const std::size_t length = c >= 0x80 ? Utf8SequenceLength(text, pos) : 0) {
            // C1 control characters (U+0080 to U+009F) and the invisible
            // byte-order mark (U+FEFF) are escaped byte by byte.
            const std::string_view sequence = text.substr(pos, length);
            // The C1 controls are encoded as C2 80 to C2 9F, so U+0085 comes out as "\xc2\x85". A
            // nonzero length guarantees that sequence[1] exists.
            const bool control = (c == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0)
                || sequence == kByteOrderMark;
            if (!control) {
                out.append(sequence);
                pos += length;
                continue;
            }
            for (std::size_t k = 0; k < length; ++k) {
                const auto b = static_cast<unsigned char>(text[pos + k]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            pos += length;
        } else {
            // Other control characters, 0x7F and bytes outside a valid sequence. Only one byte is
            // consumed, so the scan picks up again at the very next one.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++pos;
        }
    }
    return out;
}

RequestReader::RequestReader(const std::string &name, const NetworkRecord &record)
{
    // The check comes first because Parser sizes its limit and its vector from Rows and Cols.
    // Either error_ or parser_ is set, which Finish relies on.
    error_ = CheckPlane(record);
    if (!error_)
        parser_ = std::make_unique<Parser>(name, record);
}

// Defined here, where Parser is a complete type, as unique_ptr needs that to delete it.
RequestReader::~RequestReader() = default;

bool RequestReader::Feed(std::string_view piece)
{
    return parser_ && parser_->Feed(piece);
}

std::optional<std::string> RequestReader::Finish(NetworkRecord &record)
{
    if (error_)
        return error_;
    if (auto error = parser_->Finish())
        return error;
    const std::vector<double> &values = parser_->Values();
    // Checked again because the record passed in may be another one than at construction, or its
    // plane may have changed size since.
    if (record.ReqPlane.size() != values.size())
        return std::string("the request plane has not been allocated for the network's size");
    // The values go in as read, row after row.
    std::copy(values.begin(), values.end(), record.ReqPlane.data());
    return std::nullopt;
}

std::optional<std::string> ReadRequestText(std::string_view text, const std::string &name, NetworkRecord &record)
{
    RequestReader reader(name, record);
    // The result can be ignored: the reader keeps the fault and Finish returns it.
    reader.Feed(text);
    return reader.Finish(record);
}

std::optional<std::string> ReadRequestStream(std::istream &in, const std::string &name, NetworkRecord &record)
{
    RequestReader reader(name, record);
    std::vector<char> buffer(kChunkSize);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes still count and are fed before the loop ends.
        const std::streamsize got = in.gcount();
        if (got <= 0 || !reader.Feed(std::string_view(buffer.data(), std::size_t(got))))
            break;
    }
    // Tested before Finish, which would otherwise report a broken stream as a text with too few
    // lines.
    if (in.bad())
        return "cannot read request file '" + PrintableText(name) + "'";
    return reader.Finish(record);
}

std::optional<std::string> ReadRequestFile(const std::string &path, NetworkRecord &record)
{
    // Checked before opening, so that a plane of the wrong size is reported without touching the
    // file.
    if (auto error = CheckPlane(record))
        return error;
    auto cannotRead = [&](int error) {
        return "cannot read request file '" + PrintableText(path) + "': " + std::strerror(error);
    };
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return cannotRead(errno);

    struct stat info {};
    // open succeeds on a directory when reading only, so it is caught here for a clearer message.
    // If fstat itself fails, reading is tried all the same.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return "request file '" + PrintableText(path) + "' is a directory";
    }

    RequestReader reader(path, record);
    std::vector<char> buffer(kChunkSize);
    while (true) {
        // A read may return fewer bytes than asked for, which Feed allows; 0 is the end of the
        // file.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved because close may change errno.
            const int error = errno;
            ::close(fd);
            return cannotRead(error);
        }
        if (got == 0 || !reader.Feed(std::string_view(buffer.data(), std::size_t(got))))
            break;
    }
    ::close(fd);
    return reader.Finish(record);
}
