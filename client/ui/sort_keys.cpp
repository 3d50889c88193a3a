#include "client/ui/sort_keys.h"

#include <algorithm>

#include "client/ui/text_fold.h"

namespace wendmark::ui {
namespace {

// A run of digits is written as this mark, the count of its digits without
// leading zeros and those digits: a longer number sorts after a shorter one,
// and the mark sorts where the digit "0" would.
constexpr char kNumberMark = '0';

struct Entry {
  uint64_t chunk;  // eight key bytes at the depth being sorted, big-endian
  uint32_t row;
};

}  // namespace

void SortKeys::Reserve(size_t rows, size_t bytes) {
  starts_.reserve(rows);
  bytes_.reserve(bytes);
}

void SortKeys::Next() { starts_.push_back(static_cast<uint32_t>(bytes_.size())); }

void SortKeys::AppendByte(uint8_t byte) { bytes_ += static_cast<char>(byte); }

void SortKeys::AppendNumber(uint64_t number) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_ += static_cast<char>((number >> shift) & 0xFF);
}

void SortKeys::AppendNamePart(std::string_view utf8) {
  for (size_t at = 0; at < utf8.size();) {
    const char c = utf8[at];
    if (c >= '0' && c <= '9') {
      size_t end = at;
      while (end < utf8.size() && utf8[end] >= '0' && utf8[end] <= '9') ++end;
      size_t first = at;
      while (first + 1 < end && utf8[first] == '0') ++first;  // "000" is 0
      const size_t digits = std::min<size_t>(end - first, 255);
      bytes_ += kNumberMark;
      bytes_ += static_cast<char>(digits);
      bytes_.append(utf8.substr(first, digits));
      at = end;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      bytes_ += static_cast<char>(FoldCodePoint(static_cast<unsigned char>(c)));
      ++at;
      continue;
    }
    AppendUtf8(bytes_, FoldCodePoint(NextCodePoint(utf8, at)));
  }
  bytes_ += '\0';
}

void SortKeys::AppendName(std::string_view utf8) {
  AppendNamePart(utf8);
  bytes_.append(utf8);
}

std::string_view SortKeys::Key(uint32_t row) const {
  const uint32_t start = starts_[row];
  const uint32_t end = row + 1 < starts_.size() ? starts_[row + 1] : static_cast<uint32_t>(bytes_.size());
  return std::string_view(bytes_).substr(start, end - start);
}

std::vector<uint32_t> SortKeys::Sorted() const {
  std::vector<Entry> entries(starts_.size());
  for (uint32_t row = 0; row < entries.size(); ++row) entries[row].row = row;

  // Eight bytes at a time: sort by them, then sort each run that shares
  // them by the next eight, as far as the keys go.
  auto chunkAt = [this](uint32_t row, size_t offset) {
    const std::string_view key = Key(row);
    uint64_t chunk = 0;
    for (size_t i = 0; i < 8; ++i) {
      chunk <<= 8;
      if (offset + i < key.size()) chunk |= static_cast<unsigned char>(key[offset + i]);
    }
    return chunk;
  };
  struct Range {
    Entry* begin;
    Entry* end;
    size_t offset;
  };
  std::vector<Range> pending{{entries.data(), entries.data() + entries.size(), 0}};
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    for (Entry* e = range.begin; e != range.end; ++e) e->chunk = chunkAt(e->row, range.offset);
    std::sort(range.begin, range.end, [](const Entry& a, const Entry& b) { return a.chunk < b.chunk; });
    const size_t next = range.offset + 8;
    for (Entry* run = range.begin; run != range.end;) {
      Entry* end = run + 1;
      while (end != range.end && end->chunk == run->chunk) ++end;
      const bool goesOn = std::any_of(run, end, [&](const Entry& e) { return Key(e.row).size() > next; });
      if (end - run > 1 && goesOn) pending.push_back({run, end, next});
      run = end;
    }
  }
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].row;
  return order;
}

}  // namespace wendmark::ui
