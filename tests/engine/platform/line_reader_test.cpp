#include "engine/platform/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

TEST(LineReader, BlocksHoldWholeLinesInOrderAndCountThem) {
  // Lines shorter and longer than a block, blank ones, and a last line
  // without a line feed, against blocks of 1 to 16 bytes.
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += std::string(size_t(i * 7 % 23), char('a' + i % 26)) + "\n";
  bytes += "last";
  for (size_t block_bytes : {1, 2, 5, 16}) {
    TempFile file(bytes);
    LineReader reader(file.fd(), {block_bytes, 100});
    const Read read = read_all(reader);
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
    for (size_t block_bytes : {3, 64}) {
      TempFile file(c.bytes);
      LineReader reader(file.fd(), {block_bytes, 10});
      std::string lines;
      LineBlock block;
      while (reader.next(block, nullptr)) lines += block.text();
      lines += block.text();
      if (c.line == SIZE_MAX) {
        EXPECT_FALSE(reader.failure()) << c.bytes;
        continue;
      }
      ASSERT_TRUE(reader.failure()) << c.bytes;
      EXPECT_EQ(reader.failure()->kind, Kind::LineTooLong);
      EXPECT_EQ(reader.failure()->line, c.line) << c.bytes << " " << block_bytes;
      // The whole lines before it are handed out.
      EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(), '\n')), c.line) << c.bytes;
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
