#include "util/text_blocks.h"

#include <utility>

#include "util/call_stop.h"

namespace tq {

namespace {

// Room past a full block for the value that fills it and the closing
// brackets after, so that a block is seldom copied as it grows.
constexpr size_t kBlockRoom = 4096;

}  // namespace

std::string& TextBlocks::start_block() {
  std::string next;
  next.reserve(block_bytes_ + kBlockRoom);
  blocks_.push_back(std::move(next));
  return blocks_.back();
}

void TextBlocks::append(TextBlocks&& other) {
  if (&other == this) return;
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (std::string& b : other.blocks_) blocks_.push_back(std::move(b));
  other.blocks_.assign(1, std::string());
}

size_t TextBlocks::size() const {
  size_t n = 0;
  for (const std::string& b : blocks_) n += b.size();
  return n;
}

std::string TextBlocks::join() {
  std::string out;
  if (blocks_.size() == 1) {
    out = std::move(blocks_.front());
  } else {
    out.reserve(size());
    try {
      for (size_t i = 0; i < blocks_.size(); ++i) {
        if (i != 0) stop_if_asked();
        out += blocks_[i];
        std::string().swap(blocks_[i]);
      }
    } catch (...) {
      blocks_.assign(1, std::string());
      throw;
    }
  }
  blocks_.assign(1, std::string());
  return out;
}

}  // namespace tq
