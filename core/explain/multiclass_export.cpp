#include "explain/multiclass_export.h"

#include <new>
#include <utility>

#include "explain/rating_doc.h"
#include "util/call_stop.h"
#include "util/core_error.h"
#include "util/json_writer.h"
#include "util/record_value.h"

namespace tq {

namespace {

// Runs f, turning a failure to write into Serialization.
template <class F>
auto serializing(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw_serialization("could not serialize multiclass tables JSON: {}", "out of memory while writing the document");
  } catch (const CoreError& err) {
    if (running_calls_stop()) throw;  // a stopped call ends with the stop error as it is
    throw_serialization("could not serialize multiclass tables JSON: {}", err.display());
  }
}

}  // namespace

void MulticlassExportText::add(std::string_view label, const RatingExport& e) {
  serializing([&] {
    // Written as the first member of the document's object, one level in:
    // "\n  \"label\": {...}". join() puts the commas between members.
    TextBlocks text(block_bytes_);
    JsonWriter w(text, 1);
    w.key(label);
    write_sorted_json(w, e);
    const auto it = members_.find(label);
    if (it != members_.end()) {
      it->second = std::move(text);
    } else {
      members_.emplace(std::string(label), std::move(text));
    }
  });
}

std::string MulticlassExportText::join() {
  return serializing([&] {
    std::map<std::string, TextBlocks, std::less<>> members = std::move(members_);
    members_.clear();
    TextBlocks text(block_bytes_);
    text.last().push_back('{');
    bool first = true;
    for (auto& [label, member] : members) {
      if (!first) text.last().push_back(',');
      first = false;
      text.append(std::move(member));
    }
    text.last() += members.empty() ? "}" : "\n}";
    members.clear();
    return text.join();
  });
}

}  // namespace tq
