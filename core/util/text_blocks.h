#pragma once
// A long text written in blocks.
//
// A text appended to one string that doubles as it grows copies all that it
// holds at every doubling: the last doublings of a text of a gigabyte copy
// hundreds of megabytes in one step, into pages the copy must first fault
// in, with no stop check (util/call_stop.h) on the way and with the old and
// the new buffer both held. TextBlocks keeps the text as a list of blocks
// instead: a writer appends to the last block and starts a new one once that
// is full, so that what is written is never copied until the text is
// joined, once, a block at a time, with a stop check before every block but
// the first, each block freed as soon as it is copied. Joining takes the
// text's own size and one block at most besides.
//
// A block starts only where the writer asks for it (JsonWriter: before a
// value or key), so no block ends inside a character of UTF-8 text.
#include <cstddef>
#include <string>
#include <vector>

namespace tq {

// The size at which a block is full. Large enough that the allocator maps
// every block but the first on its own pages (glibc maps requests of 32 MiB
// or more), so that a freed block goes back to the system at once rather
// than staying in the heap while the joined text is made; small enough that
// copying one is quick.
inline constexpr size_t kTextBlockBytes = size_t{1} << 25;

class TextBlocks {
 public:
  // `block_bytes` (at least 1): the size at which a block is full.
  explicit TextBlocks(size_t block_bytes = kTextBlockBytes) : block_bytes_(block_bytes), blocks_(1) {}

  // The block being written. A reference to it holds until the next
  // start_block_if_full that starts a block.
  std::string& last() { return blocks_.back(); }

  // The block to write on: the last one, or a new one when the last holds
  // block_bytes or more. A new block has room for block_bytes and a little
  // more (for the value that fills it and the brackets after).
  std::string& start_block_if_full() {
    std::string& last = blocks_.back();
    return last.size() < block_bytes_ ? last : start_block();
  }

  // The blocks of `other` moved to the end of this text, in their order,
  // without copying what they hold; `other` is left with one empty block.
  // Writing goes on in the last block moved.
  void append(TextBlocks&& other);

  // The bytes written, over all blocks.
  size_t size() const;
  size_t block_count() const { return blocks_.size(); }
  const std::string& block(size_t i) const { return blocks_[i]; }

  // The whole text, leaving one empty block behind; stop_if_asked() before
  // copying every block but the first (a stop leaves the one empty block
  // too). A text of one block is moved out, not copied.
  std::string join();

 private:
  std::string& start_block();

  size_t block_bytes_;
  std::vector<std::string> blocks_;  // never empty
};

}  // namespace tq
