// The keys the lists sort their rows on: bytes compared as bytes, made once
// per sort, so that a sort of half a million rows compares machine words
// instead of text. A name sorts without regard to case and with the numbers
// in it in their natural order (page-2 before page-10); names that differ
// only there keep a fixed order by their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::ui {

class SortKeys {
 public:
  void Reserve(size_t rows, size_t bytes);
  // Starts the next row's key; what is appended after belongs to it.
  void Next();
  void AppendByte(uint8_t byte);
  // Unsigned numbers in their order.
  void AppendNumber(uint64_t number);
  // A name's place, without the final tie-break: for keys that go on after
  // it, ended by a byte lower than any it holds.
  void AppendNamePart(std::string_view utf8);
  // A name's place, then its bytes for names that compare equal otherwise.
  void AppendName(std::string_view utf8);

  size_t Rows() const { return starts_.size(); }
  // The row numbers (in the order of Next) by ascending key.
  std::vector<uint32_t> Sorted() const;

 private:
  std::string_view Key(uint32_t row) const;

  std::string bytes_;
  std::vector<uint32_t> starts_;
};

}  // namespace wendmark::ui
