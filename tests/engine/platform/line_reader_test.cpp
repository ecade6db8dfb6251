#include "engine/platform/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include "tests/engine/temp_file.h"

namespace veltrane::platform {
namespace {

using Kind = LineReader::Failure::Kind;

using test_support::TempFile;

struct Read {
  std::vector<std::string> blocks;
  std::vector<size_t> first_lines;
};

Read read_all(LineReader& reader, Interrupt* interrupt = nullptr) {
  Read read;
  LineBlock block;
  for (bool more = true; more;) {
    more = reader.next(block, interrupt);
    read.blocks.emplace_back(block.text());
    read.first_lines.push_back(block.first_line());
  }
  return read;
}

// A regular file's ranges, read last first, then handed out in order as a
// reading does: the lines before each counted, up to the first range whose
// lines ended early. The ranges that hold no line are left out.
Read read_ranges(LineReader& reader, Interrupt* interrupt = nullptr) {
  const size_t n = reader.range_count();
  std::vector<std::string> texts(n);
  std::vector<std::optional<LineReader::Failure>> failures(n);
  LineBlock block;
  for (size_t i = n; i-- > 0;) {
    failures[i] = reader.read_range(i, block, interrupt);
    EXPECT_EQ(block.first_line(), 0u);
    texts[i] = block.text();
  }
  Read read;
  size_t lines = 0;
  for (size_t i = 0; i < n; ++i) {
    reader.settle_range(i, lines);
    if (!texts[i].empty() || failures[i]) {
      read.blocks.push_back(texts[i]);
      read.first_lines.push_back(lines);
    }
    if (failures[i]) break;
    lines += size_t(std::count(texts[i].begin(), texts[i].end(), '\n'));
  }
  return read;
}

using ReadAll = Read (*)(LineReader&, Interrupt*);
const std::pair<const char*, ReadAll> kReads[] = {{"next", read_all}, {"ranges", read_ranges}};

TEST(LineReader, BlocksHoldWholeLinesInOrderAndCountThem) {
  // Lines shorter and longer than a block, blank ones, and a last line
  // without a line feed, against blocks of 1 to 16 bytes.
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += std::string(size_t(i * 7 % 23), char('a' + i % 26)) + "\n";
  bytes += "last";
  for (const auto& [how, read_with] : kReads) {
    SCOPED_TRACE(how);
    for (size_t block_bytes : {1, 2, 5, 16}) {
      TempFile file(bytes);
      LineReader reader(file.fd(), {block_bytes, 100});
      const Read read = read_with(reader, nullptr);
      EXPECT_FALSE(reader.failure());
      std::string joined;
      size_t lines = 0;
      for (size_t i = 0; i < read.blocks.size(); ++i) {
        const std::string& b = read.blocks[i];
        EXPECT_EQ(read.first_lines[i], lines) << i;
        if (i + 1 < read.blocks.size()) {
          EXPECT_EQ(b.back(), '\n') << block_bytes << " " << i;
        }
        lines += size_t(std::count(b.begin(), b.end(), '\n'));
        joined += b;
      }
      EXPECT_EQ(joined, bytes) << block_bytes;
      EXPECT_EQ(lines, 40u);
    }
  }
}

TEST(LineReader, ALineLongerThanTheLongestIsRefusedAtItsLine) {
  const struct {
    std::string bytes;
    size_t line;  // of the refusal, or SIZE_MAX for none
  } cases[] = {
      {"0123456789\n0123456789", SIZE_MAX},        // as long as allowed
      {"ab\n0123456789x\nc\n", 1},                 // a byte too long, line feed after it
      {"ab\n\n0123456789x", 2},                    // ... at the end of the file
      {"ab\ncd\n" + std::string(1000, 'y'), 2},  // seen before its end
  };
  for (const auto& c : cases) {
    for (const auto& [how, read_with] : kReads) {
      for (size_t block_bytes : {3, 64}) {
        TempFile file(c.bytes);
        LineReader reader(file.fd(), {block_bytes, 10});
        std::string lines;
        for (const std::string& text : read_with(reader, nullptr).blocks) lines += text;
        if (c.line == SIZE_MAX) {
          EXPECT_FALSE(reader.failure()) << c.bytes;
          continue;
        }
        ASSERT_TRUE(reader.failure()) << c.bytes;
        EXPECT_EQ(reader.failure()->kind, Kind::LineTooLong);
        EXPECT_EQ(reader.failure()->line, c.line) << c.bytes << " " << block_bytes << " " << how;
        // The whole lines before it are handed out.
        EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(), '\n')), c.line) << c.bytes << " " << how;
      }
    }
  }
  // A device of no line feeds, read with no end: refused once past the
  // longest line, not read until memory runs out.
  const int zero = ::open("/dev/zero", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(zero, 0);
  LineReader reader(zero, {4096, 1 << 20});
  const Read read = read_all(reader);
  ::close(zero);
  ASSERT_TRUE(reader.failure());
  EXPECT_EQ(reader.failure()->kind, Kind::LineTooLong);
  EXPECT_EQ(reader.failure()->line, 0u);
  EXPECT_EQ(read.blocks, std::vector<std::string>{""});
}

TEST(LineReader, AFileThatShrinksIsAFailureAfterTheLinesReadBeforeIt) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += "line " + std::to_string(i) + "\n";
  for (off_t to : {0, 50, 400}) {
    TempFile file(bytes);
    LineReader reader(file.fd(), {64, 100});
    LineBlock block;
    auto feeds = [&] { return size_t(std::count(block.text().begin(), block.text().end(), '\n')); };
    ASSERT_TRUE(reader.next(block, nullptr));
    size_t lines = feeds();
    ASSERT_EQ(::truncate(file.path().c_str(), to), 0);
    bool more;
    do {
      more = reader.next(block, nullptr);
      lines += feeds();
    } while (more);
    ASSERT_TRUE(reader.failure()) << to;
    EXPECT_EQ(reader.failure()->kind, Kind::Shrank);
    EXPECT_EQ(reader.failure()->size_at_open, bytes.size());
    EXPECT_EQ(reader.failure()->size_now, uint64_t(to));
    // Counted to the last whole line read; the cut one is not handed out.
    EXPECT_EQ(reader.failure()->line, lines);
  }
}

TEST(LineReader, ARangeHoldsTheLinesWhoseLineFeedBeforeItIsItsOwn) {
  // Lines that end on a range's last byte, begin on its first, cross a few
  // ranges, or are blank; CRLF ends; a last line without a line feed.
  const std::string bytes = "abc\r\n\r\n0123456789abcdef\n\nx\ny\r\n" + std::string(40, 'z') + "\nlast";
  for (size_t block_bytes = 1; block_bytes <= bytes.size() + 1; ++block_bytes) {
    TempFile file(bytes);
    LineReader reader(file.fd(), {block_bytes, 100});
    ASSERT_EQ(reader.range_count(), (bytes.size() + block_bytes - 1) / block_bytes);
    std::string joined;
    LineBlock block;
    for (size_t i = 0; i < reader.range_count(); ++i) {
      ASSERT_FALSE(reader.read_range(i, block, nullptr)) << block_bytes << " " << i;
      const std::string_view text = block.text();
      // From the first line feed in the range on (from the file's start in
      // the first) to the line feed that ends the line crossing its end.
      const size_t start = i * block_bytes;
      const size_t feed = bytes.find('\n', start);
      const size_t from = i == 0 ? 0 : feed >= start + block_bytes ? std::string::npos : feed + 1;
      if (from == std::string::npos || from >= bytes.size()) {
        EXPECT_EQ(text, "") << block_bytes << " " << i;
        continue;
      }
      const size_t end = bytes.find('\n', std::max(from, start + block_bytes));
      EXPECT_EQ(text, bytes.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from))
          << block_bytes << " " << i;
      joined += text;
    }
    EXPECT_EQ(joined, bytes) << block_bytes;
  }
}

TEST(LineReader, ARangeReadAfterTheFileShrankIsAFailureAfterTheLinesBeforeIt) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += "line " + std::to_string(i) + "\n";
  // Cut to nothing, within a range, at a range's start, at a line's end.
  for (size_t to : {size_t(0), size_t(50), size_t(128), size_t(400), bytes.find('\n', 400) + 1}) {
    TempFile file(bytes);
    LineReader reader(file.fd(), {64, 100});
    const size_t n = reader.range_count();
    std::vector<std::string> texts(n);
    std::vector<std::optional<LineReader::Failure>> failures(n);
    LineBlock block;
    failures[0] = reader.read_range(0, block, nullptr);  // whole, before the cut
    texts[0] = block.text();
    ASSERT_EQ(::truncate(file.path().c_str(), off_t(to)), 0);
    for (size_t i = n; i-- > 1;) {
      failures[i] = reader.read_range(i, block, nullptr);
      texts[i] = block.text();
    }
    std::string joined;
    size_t lines = 0;
    for (size_t i = 0; i < n; ++i) {
      reader.settle_range(i, lines);
      joined += texts[i];
      if (failures[i]) break;
      lines += size_t(std::count(texts[i].begin(), texts[i].end(), '\n'));
    }
    ASSERT_TRUE(reader.failure()) << to;
    EXPECT_EQ(reader.failure()->kind, Kind::Shrank);
    EXPECT_EQ(reader.failure()->size_at_open, bytes.size());
    EXPECT_EQ(reader.failure()->size_now, uint64_t(to));
    // Whole lines up to the cut (or past it, those read before it), and the
    // failure at the first line not whole.
    EXPECT_EQ(joined, bytes.substr(0, joined.size())) << to;
    EXPECT_EQ(joined.back(), '\n') << to;
    EXPECT_GE(joined.size(), to == 0 ? 0 : bytes.rfind('\n', to - 1) + 1) << to;
    EXPECT_EQ(reader.failure()->line, size_t(std::count(joined.begin(), joined.end(), '\n'))) << to;
  }
}

TEST(LineReader, AnErrorOfTheFileIsAFailure) {
  const int dir = ::open("/", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(dir, 0);
  LineReader reader(dir);
  LineBlock block;
  EXPECT_FALSE(reader.next(block, nullptr));
  ::close(dir);
  ASSERT_TRUE(reader.failure());
  EXPECT_EQ(reader.failure()->kind, Kind::System);
  EXPECT_EQ(reader.failure()->error_number, EISDIR);
}

TEST(LineReader, APipeHandsOutItsLinesAsTheyComeAndWaitsOutOfTheInterruptsWay) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  ASSERT_EQ(::write(ends[1], "a\nb", 3), 3);
  LineReader reader(ends[0]);
  LineBlock block;
  // What is whole goes without waiting for more.
  ASSERT_TRUE(reader.next(block, nullptr));
  EXPECT_EQ(block.text(), "a\n");
  // No bytes come: the interrupt ends the wait within a slice or so.
  bool stop = false;
  auto check = [&] { return stop; };
  Interrupt interrupt(check);
  stop = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.next(block, &interrupt));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(reader.failure());
  EXPECT_EQ(reader.failure()->kind, Kind::Interrupted);
  ::close(ends[0]);
  ::close(ends[1]);

  // The writer's end ends the last line.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  ASSERT_EQ(::write(ends[1], "a\nb", 3), 3);
  ::close(ends[1]);
  LineReader ended(ends[0]);
  const Read read = read_all(ended);
  ::close(ends[0]);
  EXPECT_FALSE(ended.failure());
  EXPECT_EQ(read.blocks, (std::vector<std::string>{"a\nb"}));
}

}  // namespace
}  // namespace veltrane::platform
