// The request-file reader: the shapes and bytes real files have, the faults
// it names, and how little it reads of a file that cannot fit.

#include "NetworkRecord.h"
#include "RequestFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

NetworkRecord Network(int rows, int cols)
{
    NetworkRecord record;
    record.Rows = rows;
    record.Cols = cols;
    EXPECT_TRUE(AllocatePlanes(record));
    record.ReqPlane.Fill(-7.0);   // no text gives this value
    return record;
}

std::string Repeated(const std::string &text, int times)
{
    std::string out;
    for (int k = 0; k < times; ++k)
        out += text;
    return out;
}

std::vector<double> Values(const NetworkRecord &record)
{
    return std::vector<double>(record.ReqPlane.data(), record.ReqPlane.data() + record.ReqPlane.size());
}

// The text handed to a reader in pieces of the given size, as a pipe may
// deliver it.
std::optional<std::string> ReadInPieces(const std::string &text, std::size_t piece, NetworkRecord &record)
{
    RequestReader reader("f", record);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (!reader.Feed(std::string_view(text).substr(at, piece)))
            break;
    }
    return reader.Finish(record);
}

} // namespace

// Files as editors and other programs write them: each is read the same way
// from memory, from a file, from a stream, and in pieces that split the
// byte-order mark and the line ends.
TEST(RequestFile, AcceptsWhatRealFilesContain)
{
    const std::vector<double> expected = {1, 2, 3, -4.5, 5, 0.6};
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"plain", "1 2 3\n-4.5 5 0.6\n"},
        {"no line end at the end", "1 2 3\n-4.5 5 0.6"},
        {"commas and blanks", "1, 2,3\n  -4.5\t5 ,  6e-1\n"},
        {"byte-order mark", "\xEF\xBB\xBF" "1 2 3\n-4.5 5 0.6\n"},
        {"CRLF", "1 2 3\r\n-4.5 5 0.6\r\n"},
        {"CRLF without the last", "1 2 3\r\n-4.5 5 0.6\r"},
        {"mark, CRLF and blank lines at the end", "\xEF\xBB\xBF" "1,2,3\r\n-4.5,5,0.6\r\n\r\n  \n\t\r\n\n"},
        {"trailing commas are not, blanks are", "1 2 3   \n-4.5 5 0.6 \t \n"},
    };
    const std::string path = testing::TempDir() + "/request-accepts.txt";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NetworkRecord fromText = Network(2, 3);
        EXPECT_EQ(ReadRequestText(c.text, "t", fromText), std::nullopt);
        EXPECT_EQ(Values(fromText), expected);

        std::ofstream(path, std::ios::binary) << c.text;
        NetworkRecord fromFile = Network(2, 3);
        EXPECT_EQ(ReadRequestFile(path, fromFile), std::nullopt);
        EXPECT_EQ(Values(fromFile), expected);

        std::istringstream in(c.text);
        NetworkRecord fromStream = Network(2, 3);
        EXPECT_EQ(ReadRequestStream(in, "s", fromStream), std::nullopt);
        EXPECT_EQ(Values(fromStream), expected);

        for (const std::size_t piece : {1, 2, 5}) {
            NetworkRecord inPieces = Network(2, 3);
            EXPECT_EQ(ReadInPieces(c.text, piece, inPieces), std::nullopt) << "pieces of " << piece;
            EXPECT_EQ(Values(inPieces), expected) << "pieces of " << piece;
        }
    }
    std::filesystem::remove(path);
}

// Each fault is named with its line, shown so that every byte can be seen,
// and leaves the plane as it was.
TEST(RequestFile, NamesEachFaultWithItsLineAndLeavesThePlane)
{
    const struct {
        std::string text;
        std::string message;   // the whole message for the file named "f"
    } cases[] = {
        {"1 2\n3\n", "request file 'f', line 2: 1 value instead of 2"},
        {"1 2\n3 4 5\n", "request file 'f', line 2: more than 2 values"},
        {"1 2\n3 4\n5 6\n", "request file 'f', line 3: the network has only 2 rows"},
        {"1 2\n3 4\n\n5 6\n", "request file 'f', line 4: the network has only 2 rows"},
        {"1 2\n\n3 4\n", "request file 'f', line 2: 0 values instead of 2"},
        {"1 2\n", "request file 'f': 1 line of values instead of 2"},
        {"", "request file 'f': 0 lines of values instead of 2"},
        {"\n\n\n", "request file 'f': 0 lines of values instead of 2"},
        {"1,,2\n3 4\n", "request file 'f', line 1: empty value before a comma"},
        {",1 2\n3 4\n", "request file 'f', line 1: empty value before a comma"},
        {"1 2,\n3 4\n", "request file 'f', line 1: empty value after the last comma"},
        {"1 2\nx 4\n", "request file 'f', line 2: 'x' is not a valid floating point value"},
        {"1 nan\n3 4\n", "request file 'f', line 1: 'nan' is not a valid floating point value"},
        {"1 1e999\n3 4\n", "request file 'f', line 1: '1e999' is not a valid floating point value"},
        // What the terminal would swallow or garble is shown escaped.
        {"1 2\r3\n3 4\n", "request file 'f', line 1: a carriage return '\\r' inside the line"},
        {"1 2\x00\n3 4\n"s, std::string("request file 'f', line 1: '2\\x00' is not a valid floating point value")},
        {"1 \x1b[2J\n3 4\n", "request file 'f', line 1: '\\x1b[2J' is not a valid floating point value"},
        {"1 2\n3 \xff\xfe\n", "request file 'f', line 2: '\\xff\\xfe' is not a valid floating point value"},
        {"1 \xEF\xBB\xBF" "2\n3 4\n",
         "request file 'f', line 1: '\\xef\\xbb\\xbf2' is not a valid floating point value"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "1 2\n3 4\n",
         "request file 'f', line 1: '\\xef\\xbb\\xbf1' is not a valid floating point value"},
        {"1 2\n3 \xC3\xA9\\\n", "request file 'f', line 2: '\xC3\xA9\\\\' is not a valid floating point value"},
        {"1 " + std::string(500, '7') + "\n3 4\n",
         "request file 'f', line 1: a value longer than 400 characters ('" + std::string(24, '7') + "...')"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(PrintableText(c.text.substr(0, 40)));
        NetworkRecord record = Network(2, 2);
        EXPECT_EQ(ReadRequestText(c.text, "f", record).value_or("accepted"), c.message);
        EXPECT_EQ(Values(record), std::vector<double>(4, -7.0));
        // Byte by byte, the same fault is found.
        NetworkRecord bytewise = Network(2, 2);
        EXPECT_EQ(ReadInPieces(c.text, 1, bytewise).value_or("accepted"), c.message);
    }
    // The file's name is escaped too.
    NetworkRecord record = Network(2, 2);
    EXPECT_EQ(ReadRequestText("", "a\nb", record).value_or(""), "request file 'a\\nb': 0 lines of values instead of 2");
}

TEST(RequestFile, DirectoriesAndMissingFilesAreNamedAsSuch)
{
    NetworkRecord record = Network(2, 2);
    const std::string dir = testing::TempDir();
    EXPECT_EQ(ReadRequestFile(dir, record).value_or(""), "request file '" + dir + "' is a directory");
    EXPECT_EQ(ReadRequestFile(dir + "/no-such-file", record).value_or(""),
              "cannot read request file '" + dir + "/no-such-file': No such file or directory");
    EXPECT_EQ(Values(record), std::vector<double>(4, -7.0));
}

// A file that cannot fit the network is read only until that shows: endless
// input ends, and only a small part of it is taken.
TEST(RequestFile, ReadsNoMoreThanTheNetworkCanTake)
{
    // /dev/zero never ends; its first value is too long.
    NetworkRecord record = Network(100, 100);
    EXPECT_NE(ReadRequestFile("/dev/zero", record).value_or("").find("line 1: a value longer than 400 characters"),
              std::string::npos);

    // Streams whose length is not known: count what the reader takes.
    // The reader asks for 64 KiB at a time.
    constexpr std::size_t kChunks = 2 * 64 * 1024;
    struct Endless : std::streambuf {
        std::string pattern;
        std::size_t given = 0;
        std::string piece;
        int_type underflow() override
        {
            piece.clear();
            while (piece.size() < 4096)
                piece += pattern;
            given += piece.size();
            setg(piece.data(), piece.data(), piece.data() + piece.size());
            return traits_type::to_int_type(*gptr());
        }
    };
    const struct {
        const char *name;
        std::string pattern;
        std::string message;
        std::size_t most;   // bytes it may take before it stops
    } cases[] = {
        {"one endless line of values", "1, ", "line 1: more than 100 values", kChunks},
        {"one endless value", "1", "line 1: a value longer than 400 characters", kChunks},
        {"endless rows", Repeated("1 ", 100) + "\n", "line 101: the network has only 100 rows", kChunks},
        {"endless blanks", " ", "is longer than", 6'000'000},
        {"endless blank lines", "\n", "is longer than", 6'000'000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Endless buffer;
        buffer.pattern = c.pattern;
        std::istream in(&buffer);
        NetworkRecord big = Network(100, 100);
        EXPECT_NE(ReadRequestStream(in, "endless", big).value_or("").find(c.message), std::string::npos);
        EXPECT_LE(buffer.given, c.most);
    }
}
