#include "engine/platform/line_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace veltrane::platform {

LineBlock::~LineBlock() { std::free(data_); }

void LineBlock::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

LineReader::LineReader(int fd) : LineReader(fd, Limits()) {}

LineReader::LineReader(int fd, Limits limits) : fd_(fd), limits_(limits) {
  limits_.block_bytes = std::max<size_t>(limits_.block_bytes, 1);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    regular_ = true;
    size_at_open_ = uint64_t(info.st_size);
  }
}

std::optional<LineReader::Failure> LineReader::shrank(size_t line) const {
  struct stat info {};
  if (!regular_ || ::fstat(fd_, &info) != 0 || uint64_t(info.st_size) >= size_at_open_) return std::nullopt;
  return Failure{Failure::Kind::Shrank, line, 0, size_at_open_, uint64_t(info.st_size)};
}

ptrdiff_t LineReader::read_some(char* to, size_t n, bool wait, bool& would_block, Interrupt* interrupt) {
  would_block = false;
  auto fail_with = [&](Failure::Kind kind, int error_number) {
    failure_ = Failure{kind, lines_, error_number};
    return ptrdiff_t(-1);
  };
  for (;;) {
    if (interrupt != nullptr && interrupt->poll()) return fail_with(Failure::Kind::Interrupted, 0);
    if (!regular_) {
      // A FIFO reads as ended (0 bytes) while no writer has come, so the
      // reader asks first whether there are bytes or an end.
      pollfd ready{fd_, POLLIN, 0};
      const int n_ready = ::poll(&ready, 1, wait ? kWaitSliceMs : 0);
      if (n_ready < 0 && errno != EINTR) return fail_with(Failure::Kind::System, errno);
      if (n_ready <= 0) {
        if (wait) continue;
        would_block = true;
        return 0;
      }
    }
    const ssize_t got = ::read(fd_, to, n);
    if (got >= 0) {
      size_read_ += uint64_t(got);
      return got;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait) continue;
      would_block = true;
      return 0;
    }
    return fail_with(Failure::Kind::System, errno);
  }
}

bool LineReader::next(LineBlock& block, Interrupt* interrupt) {
  block.begin_ = 0;
  block.size_ = 0;
  block.first_line_ = lines_;
  if (ended_ || failure_) return false;
  block.reserve(carry_.size() + limits_.block_bytes);
  std::memcpy(block.data_, carry_.data(), carry_.size());
  block.size_ = carry_.size();
  // The block is cut after its last line feed: `cut` is one past it (0
  // while there is none; the carried bytes hold none), `feeds` counts them.
  size_t cut = 0;
  size_t feeds = 0;
  size_t target = block.size_ + limits_.block_bytes;
  for (;;) {
    if (block.size_ == target) {
      if (cut > 0) break;
      // One line fills the block: it grows, up to a byte past the longest
      // line allowed.
      target = std::min(target + std::max(target, limits_.block_bytes), limits_.longest_line + 1);
      block.reserve(target);
    }
    bool would_block = false;
    const ptrdiff_t got =
        read_some(block.data_ + block.size_, target - block.size_, cut == 0, would_block, interrupt);
    if (got < 0) {
      if (failure_->kind == Failure::Kind::Interrupted) {
        block.size_ = 0;
        return false;
      }
      failure_->line = lines_ + feeds;
      break;  // the lines before it are handed out
    }
    if (would_block) break;  // a pipe has no more for now: these lines go
    if (got == 0) {
      ended_ = true;
      if (regular_ && size_read_ < size_at_open_) {
        struct stat info {};
        const uint64_t now = ::fstat(fd_, &info) == 0 ? uint64_t(info.st_size) : size_read_;
        failure_ = Failure{Failure::Kind::Shrank, lines_ + feeds, 0, size_at_open_, now};
      }
      break;
    }
    const char* const begin = block.data_;
    const char* at = begin + block.size_;
    const char* const end = at + got;
    block.size_ += size_t(got);
    while (const char* feed = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)))) {
      if (size_t(feed - begin) - cut > limits_.longest_line) break;
      ++feeds;
      cut = size_t(feed - begin) + 1;
      at = feed + 1;
    }
    if (block.size_ - cut > limits_.longest_line) {
      failure_ = Failure{Failure::Kind::LineTooLong, lines_ + feeds};
      break;
    }
  }
  lines_ += feeds;
  if (ended_ && !failure_) {
    carry_.clear();  // the last line needs no line feed
  } else {
    carry_.assign(block.data_ + cut, block.size_ - cut);
    block.size_ = cut;
  }
  return !ended_ && !failure_;
}

size_t LineReader::range_count() const {
  return size_t(std::max<uint64_t>(1, (size_at_open_ + limits_.block_bytes - 1) / limits_.block_bytes));
}

std::optional<LineReader::Failure> LineReader::read_range(size_t index, LineBlock& block, Interrupt* interrupt) {
  const size_t range = limits_.block_bytes;
  const uint64_t start = uint64_t(index) * range;
  const bool last = index + 1 >= range_count();
  // A range reads a little past its end at once, so that the line crossing
  // it is most often whole after one read.
  const size_t spill = std::min<size_t>(range, 4096);
  block.begin_ = 0;
  block.size_ = 0;
  block.first_line_ = 0;
  block.reserve(range + spill);
  auto after = [&](const void* feed) { return size_t(static_cast<const char*>(feed) - block.data_) + 1; };
  bool first_found = index == 0;  // the range's first line, at begin_
  size_t line = 0;                // where the last line begun in the range begins (once first_found)
  size_t scanned = 0;             // bytes looked at for line feeds
  size_t cut = SIZE_MAX;          // one past the range's last line, once found
  std::optional<Failure> failure;
  auto fail = [&](Failure::Kind kind, int error_number) {
    cut = first_found ? line : 0;  // the lines before it are whole
    failure = Failure{kind, 0, error_number};
  };
  while (cut == SIZE_MAX) {
    // Looks at the bytes read since the last turn.
    if (!first_found) {
      const size_t to = std::min(block.size_, range);
      if (const void* feed = std::memchr(block.data_ + scanned, '\n', to - scanned)) {
        first_found = true;
        block.begin_ = line = scanned = after(feed);
      } else if (to == range) {
        cut = 0;  // no line begins in the range
        break;
      } else {
        scanned = to;
      }
    }
    if (first_found && scanned < block.size_) {
      const size_t lines_end = last ? block.size_ : std::min(block.size_, range);
      if (scanned < lines_end) {
        if (const void* feed = ::memrchr(block.data_ + scanned, '\n', lines_end - scanned)) line = after(feed);
      }
      if (!last && block.size_ > range) {
        const size_t from = std::max(scanned, range);
        if (const void* feed = std::memchr(block.data_ + from, '\n', block.size_ - from)) {
          cut = after(feed);
          break;
        }
      }
      scanned = block.size_;
      if (block.size_ - line > limits_.longest_line) {
        fail(Failure::Kind::LineTooLong, 0);
        break;
      }
    }
    // Reads on: to a little past the range's end first, then twice as far
    // past it each time, but no further than a byte past the longest line.
    size_t target = block.size_ < range + spill ? range + spill : block.size_ + (block.size_ - range);
    if (first_found && block.size_ >= range) target = std::min(target, line + limits_.longest_line + 1);
    block.reserve(target);
    if (interrupt != nullptr && interrupt->poll()) {
      fail(Failure::Kind::Interrupted, 0);
      break;
    }
    ssize_t got;
    while ((got = ::pread(fd_, block.data_ + block.size_, target - block.size_, off_t(start + block.size_))) < 0 &&
           errno == EINTR) {
    }
    if (got < 0) {
      fail(Failure::Kind::System, errno);
      break;
    }
    if (got == 0) {
      if (start + block.size_ < size_at_open_) {
        struct stat info {};
        const uint64_t now = ::fstat(fd_, &info) == 0 ? uint64_t(info.st_size) : start + block.size_;
        fail(Failure::Kind::Shrank, 0);
        failure->size_at_open = size_at_open_;
        failure->size_now = now;
      } else {
        cut = first_found ? block.size_ : 0;  // the file's last line needs no line feed
      }
      break;
    }
    block.size_ += size_t(got);
  }
  cut = std::max(cut, block.begin_);
  // A line too long before the one that ended the range: only lines longer
  // than the longest one together may hold one.
  if (cut - block.begin_ > limits_.longest_line) {
    for (size_t at = block.begin_; at < cut;) {
      const void* feed = std::memchr(block.data_ + at, '\n', cut - at);
      const size_t end = feed == nullptr ? cut : after(feed) - 1;
      if (end - at > limits_.longest_line) {
        failure = Failure{Failure::Kind::LineTooLong, 0};
        cut = at;
        break;
      }
      at = end + 1;
    }
  }
  block.size_ = cut;
  if (failure) {
    failure->line = size_t(std::count(block.data_ + block.begin_, block.data_ + cut, '\n'));
    std::lock_guard lock(range_failure_mutex_);
    if (index < failed_range_ && failure->kind != Failure::Kind::Interrupted) {
      failed_range_ = index;
      range_failure_ = failure;
    }
  }
  return failure;
}

void LineReader::settle_range(size_t index, size_t lines_before) {
  std::lock_guard lock(range_failure_mutex_);
  if (index != failed_range_) return;
  failure_ = range_failure_;
  failure_->line += lines_before;
}

}  // namespace veltrane::platform
