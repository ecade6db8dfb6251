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

}  // namespace veltrane::platform
