// The line reader shared by standard input and the file ingest: lines come whole
// however the bytes arrive (split over writes, longer than a read, many in a read),
// with their line feeds, the last one also without; a line past the limit is an error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "server/line_reader.h"

namespace zirodovodora_mcp::server {
namespace {

// The lines of `pieces`, written one write each into a pipe (they fit in it), read
// with reads of at most `read_bytes`.
std::vector<std::string> read_all(const std::vector<std::string>& pieces, std::size_t read_bytes,
                                  std::size_t max_line = LineReader::kNoLimit) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  for (const auto& p : pieces) {
    if (::write(fds[1], p.data(), p.size()) != static_cast<ssize_t>(p.size())) throw std::runtime_error("write");
  }
  ::close(fds[1]);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fds[0]};
  std::vector<std::string> lines;
  LineReader reader(fds[0], read_bytes, max_line);
  while (auto line = reader.next()) {
    lines.emplace_back(*line);
    EXPECT_GT(reader.first_byte_ns(), 0);
  }
  EXPECT_FALSE(reader.next());  // the end stays the end
  return lines;
}

TEST(LineReader, LinesComeWholeHoweverTheBytesArrive) {
  const std::string long_line = std::string(5000, 'x') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t read_bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 8, {}},
      {"one read", {"a\nbb\r\nccc"}, 64, {"a\n", "bb\r\n", "ccc"}},
      {"split", {"a", "b\r", "\nc", "d\n"}, 64, {"ab\r\n", "cd\n"}},
      {"empty lines", {"\n\n", "\r\n"}, 1, {"\n", "\n", "\r\n"}},
      {"longer than a read", {long_line, "y"}, 7, {long_line, "y"}},
      {"long line in pieces", {long_line.substr(0, 1234), long_line.substr(1234), "z\n"}, 100, {long_line, "z\n"}},
      {"carriage return at the end", {"last\r"}, 3, {"last\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.pieces, c.read_bytes), c.lines);
  }
}

TEST(LineReader, ALineGrowingPastTheLimitIsAnError) {
  EXPECT_EQ(read_all({"abcd\n", "ab"}, 2, 4), (std::vector<std::string>{"abcd\n", "ab"}));
  try {
    read_all({"abcd\n", "abcdefgh\n"}, 2, 4);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "a line is longer than 4 bytes");
  }
}

// With cut_long_lines, a line past the limit comes as its first and last kCutKeep
// bytes, read to its end in reads of any size, and the lines after it come whole.
TEST(LineReader, ALineCutPastTheLimitKeepsItsEndsAndTheNextLines) {
  const std::size_t keep = LineReader::kCutKeep;
  std::string big = "<" + std::string(3 * keep, 'x') + std::string(keep - 1, 'y') + ">\n";
  for (std::size_t read_bytes : {std::size_t{7}, std::size_t{1000}, std::size_t{1} << 16}) {
    SCOPED_TRACE(read_bytes);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string input = "short\n" + big + "after\nlast";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    LineReader reader(fds[0], read_bytes, 2 * keep);
    reader.cut_long_lines();
    EXPECT_EQ(reader.next(), "short\n");
    EXPECT_FALSE(reader.cut());
    auto cut = reader.next();
    ASSERT_TRUE(cut);
    EXPECT_TRUE(reader.cut());
    EXPECT_TRUE(*cut == big.substr(0, keep)) << cut->size();
    EXPECT_TRUE(reader.cut_tail() == big.substr(big.size() - keep)) << reader.cut_tail().size();
    EXPECT_EQ(reader.next(), "after\n");
    EXPECT_FALSE(reader.cut());
    EXPECT_EQ(reader.next(), "last");
    EXPECT_FALSE(reader.next());
    ::close(fds[0]);
  }
}

// A line longer than the buffer kept for lines gives its room back once dropped,
// and what was read after it comes next, whole.
TEST(LineReader, ADroppedLongLineGivesItsRoomBack) {
  const std::string big(LineReader::kKeptBytes + 1000, 'x');
  const std::string input = "short\n" + big + "\nafter\nlast";
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  std::fflush(file);
  std::rewind(file);
  LineReader reader(::fileno(file), std::size_t{1} << 20);
  EXPECT_EQ(reader.next(), "short\n");
  reader.drop_line();  // a short line keeps the buffer as it is
  auto line = reader.next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(*line == big + "\n") << line->size();
  EXPECT_GT(reader.capacity(), LineReader::kKeptBytes);
  reader.drop_line();
  EXPECT_LE(reader.capacity(), LineReader::kKeptBytes);
  EXPECT_EQ(reader.next(), "after\n");
  EXPECT_EQ(reader.next(), "last");
  EXPECT_FALSE(reader.next());
  std::fclose(file);
}

TEST(LineReader, WithoutLineEndDropsTheLineFeedAndACarriageReturnBeforeIt) {
  EXPECT_EQ(without_line_end("a\r\n"), "a");
  EXPECT_EQ(without_line_end("a\n"), "a");
  EXPECT_EQ(without_line_end("a\r"), "a\r");
  EXPECT_EQ(without_line_end("\r\r\n"), "\r");
  EXPECT_EQ(without_line_end(""), "");
}

}  // namespace
}  // namespace zirodovodora_mcp::server
