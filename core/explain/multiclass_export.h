#pragma once
// The text of a multiclass model's rating exports: one object whose members
// are the classes' exports under their labels, each in the value form of
// rating_doc.h (members ordered by the bytes of their keys, f32 widened to
// f64), the labels too in the bytes' order, laid out as json_writer.h does.
//
// The exports are written one at a time as they are made, each into blocks
// of text of its own (util/text_blocks.h), so that an export's tables can be
// dropped before the next class's are made and no tree of the document is
// ever held: the text, once joined, takes its own size and one block at most
// besides, as a single model's export does. Writing looks at the stop
// request per block of values, joining before every block but the first.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "explain/rating_export.h"
#include "util/text_blocks.h"

namespace tq {

class MulticlassExportText {
 public:
  // `block_bytes` (at least 1): the size at which a block of text is full.
  explicit MulticlassExportText(size_t block_bytes = kTextBlockBytes) : block_bytes_(block_bytes) {}

  // The export `e` written as the member `label`. A label given again
  // replaces the text written for it before (which is freed), keeping its
  // place in the byte order. A writer failure is Serialization "could not
  // serialize multiclass tables JSON: {}"; a stopped call ends with the stop
  // error as it is.
  void add(std::string_view label, const RatingExport& e);

  // The whole text, "{}" when nothing was added; leaves nothing behind.
  // Failures as add().
  std::string join();

 private:
  size_t block_bytes_;
  std::map<std::string, TextBlocks, std::less<>> members_;  // std::string orders by unsigned bytes
};

}  // namespace tq
