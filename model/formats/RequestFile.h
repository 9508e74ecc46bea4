#pragma once

#include "NetworkRecord.h"

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A request plane as text: Rows lines of Cols values, separated by blanks
// and/or one comma. A UTF-8 byte-order mark at the start, CRLF line ends and
// blank lines at the end are accepted; a blank line between rows is an empty
// row. Reading stops at the first fault, so that time and memory stay bounded
// by the network's size whatever the input (a file far too long, a device
// that never ends).
//
// On success every request value of record.ReqPlane is replaced and nullopt
// is returned; otherwise the message names the file (and the line), and the
// plane is unchanged. Control characters and bytes that are not UTF-8 appear
// escaped in the messages.
std::optional<std::string> ReadRequestFile(const std::string &path, NetworkRecord &record);
// The same from a stream; name is how messages call it.
std::optional<std::string> ReadRequestStream(std::istream &in, const std::string &name, NetworkRecord &record);
// The same from text held in memory.
std::optional<std::string> ReadRequestText(std::string_view text, const std::string &name, NetworkRecord &record);

// The reader itself, for text that arrives in pieces (a pipe, a socket).
class RequestReader {
public:
    // name is how messages call the file; record gives the network's size.
    RequestReader(const std::string &name, const NetworkRecord &record);
    ~RequestReader();
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    // The next piece of the text; false once a fault has been found, after
    // which nothing more needs to be read.
    bool Feed(std::string_view piece);
    // The end of the text: stores the values in record (of the same size)
    // and returns nullopt, or returns the message and leaves record as it is.
    std::optional<std::string> Finish(NetworkRecord &record);

private:
    class Parser;
    std::unique_ptr<Parser> parser_;
    std::optional<std::string> error_;   // a fault found before any byte
};

// The longest value text accepted, in bytes: the largest double written with
// three decimals fits.
inline constexpr std::size_t kMaxRequestValueLength = 400;

// text for a message: valid UTF-8 stays as it is; control characters become
// "\r", "\n", "\t" or "\xHH", and so does every byte that is not part of a
// valid UTF-8 sequence; a backslash becomes "\\".
std::string PrintableText(std::string_view text);
