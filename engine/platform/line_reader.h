// A file's lines, read in blocks of whole lines, in order.
//
// Nothing is mapped: a mapped file that shrinks under its reader faults the
// process (SIGBUS), where a read just ends early. A regular file is read to
// its end, and one that ends before the size it had when the reader was made
// is an error. Other files (a pipe, a FIFO, a device) are read as their
// bytes come: while none is there the reader waits in slices of
// kWaitSliceMs and polls the interrupt between them, so that a writer that
// is slow, or never comes, does not hold Ctrl-C up. Open such a file
// O_NONBLOCK: then opening a FIFO does not wait for a writer either (the
// reader waits for one, as it waits for bytes).
//
// A block ends after its last line feed (the file's last line needs none);
// the bytes after it begin the next block. A line longer than a block grows
// its block, up to `Limits::longest_line` bytes (line feed excluded); a
// longer one stops the reading as soon as it is seen, with an error at its
// line.
//
// A regular file may instead be read in ranges of `Limits::block_bytes`,
// by several threads at once, each range on its own (pread), in any order.
// Range i holds the lines whose line feed before them lies in its bytes
// [i * block_bytes, (i + 1) * block_bytes) (and range 0 the file's first
// line): a range skips the end of the line its start cuts, and reads on
// past its own end to the end of the line that crosses it. The last range
// reads on to the end of the file.
//
// Thread safety: next() is called by one thread at a time (any thread); a
// block belongs to its caller. read_range() may be called by any number of
// threads at once, but not beside next().
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/json.h"

namespace veltrane::platform {

// Bytes of whole lines, and the number (from 0) of the first.
class LineBlock {
 public:
  LineBlock() = default;
  LineBlock(const LineBlock&) = delete;
  LineBlock& operator=(const LineBlock&) = delete;
  ~LineBlock();

  std::string_view text() const { return {data_ + begin_, size_ - begin_}; }
  size_t first_line() const { return first_line_; }

 private:
  friend class LineReader;
  // Grows the room to `capacity` bytes, keeping the bytes held (realloc: a
  // large block grows without a copy). Throws std::bad_alloc.
  void reserve(size_t capacity);

  char* data_ = nullptr;
  size_t begin_ = 0;  // of the text: the bytes before it are not the block's
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t first_line_ = 0;
};

class LineReader {
 public:
  static constexpr int kWaitSliceMs = 20;

  struct Limits {
    size_t block_bytes = size_t(1) << 18;
    size_t longest_line = json::kMaxTextSize;
  };

  // What ended the reading before the end of the file.
  struct Failure {
    enum class Kind : uint8_t { System, Shrank, LineTooLong, Interrupted };
    Kind kind;
    size_t line;               // the number (from 0) of the line being read
    int error_number = 0;      // System: errno
    uint64_t size_at_open = 0;  // Shrank: the sizes before and after
    uint64_t size_now = 0;
  };

  // Reads `fd`, open for reading; the caller keeps it and closes it.
  explicit LineReader(int fd);
  LineReader(int fd, Limits limits);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // A regular file's shrinking, found now: its size is less than when it
  // was opened. At `line`.
  std::optional<Failure> shrank(size_t line) const;

  // Fills `block` with the next whole lines (none at the end of the file).
  // Returns whether more may follow: false with the last block, which
  // failure() then follows, if it is what ended the reading; the block
  // holds the whole lines read before it.
  bool next(LineBlock& block, Interrupt* interrupt);

  const std::optional<Failure>& failure() const { return failure_; }
  const Limits& limits() const { return limits_; }

  // Whether the file may be read in ranges: it is a regular file.
  bool ranged() const { return regular_; }
  // How many ranges the file has: one at least (an empty file's reads on to
  // whatever end it has).
  size_t range_count() const;
  // Fills `block` with the whole lines of range `index`, counted from 0 at
  // its first (first_line() is 0). Returns what ended them early, at the
  // line it came to (the block holds the lines before it), or none.
  std::optional<Failure> read_range(size_t index, LineBlock& block, Interrupt* interrupt);
  // Range `index`'s lines follow `lines_before` lines: what ended its lines
  // early, if anything did, becomes failure(), at its line in the file.
  void settle_range(size_t index, size_t lines_before);

 private:
  // Reads up to n bytes at `to`, waiting for them as the file needs unless
  // `wait` is false (then 0 bytes with `would_block` set when none is
  // there). -1 with failure_ set on an error or an interruption.
  ptrdiff_t read_some(char* to, size_t n, bool wait, bool& would_block, Interrupt* interrupt);

  int fd_;
  Limits limits_;
  bool regular_ = false;
  uint64_t size_at_open_ = 0;
  uint64_t size_read_ = 0;
  size_t lines_ = 0;  // line feeds handed out
  std::string carry_;  // the bytes read after the last line feed handed out
  bool ended_ = false;
  std::optional<Failure> failure_;
  // Ranged: the first range whose lines ended early, and what ended them.
  std::mutex range_failure_mutex_;
  size_t failed_range_ = SIZE_MAX;  // guarded by range_failure_mutex_
  std::optional<Failure> range_failure_;  // guarded by range_failure_mutex_
};

}  // namespace veltrane::platform
