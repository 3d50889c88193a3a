// Version stamps read back from executables the test build stamped, and from
// files that are not stamped executables: damaged, cut short or not ELF at all.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/version_stamp.h"
#include "tests/support/temp_folder.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

// The project's version text, "1.0.0.1", as four fields.
VersionStamp ProjectVersion() {
  VersionStamp fields{};
  std::string text = WENDMARK_PROJECT_VERSION;
  for (size_t i = 0, at = 0; i < fields.size(); ++i) {
    size_t end = text.find('.', at);
    fields[i] = static_cast<std::uint32_t>(std::stoul(text.substr(at, end - at)));
    at = end + 1;
  }
  return fields;
}

// A copy of an executable's bytes, with the places a stamp is found in it
// (located here with <elf.h> on its own, not with the code under test).
class Image {
 public:
  // The search runs once, in the constructor. A copy of an Image takes the index along with the
  // bytes, so a test may wreck the copy's headers without a new search that would throw.
  explicit Image(const fs::path& file) : bytes_(ReadText(file)) {
    if (bytes_.size() < sizeof(Elf64_Ehdr)) throw std::runtime_error("not an executable: " + file.string());
    const Elf64_Ehdr header = Header();
    for (size_t i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr section = Section(i);
      if (section.sh_type != SHT_NOTE) continue;
      // Our note, if it is the section's only one.
      const Elf64_Nhdr note = At<Elf64_Nhdr>(section.sh_offset);
      // The length 9 counts the eight letters and the closing NUL, and memcmp compares the NUL
      // too. A later section that matches replaces an earlier one.
      if (note.n_namesz == 9 && std::memcmp(&bytes_[section.sh_offset + sizeof note], "Wendmark", 9) == 0) {
        noteSection_ = i;
      }
    }
    if (!noteSection_) throw std::runtime_error("no stamp section in " + file.string());
  }

  template <typename T>
  T At(size_t offset) const {
    // Testing the last byte of the value covers those before it: a 64-byte section header at
    // offset 100 needs byte 163 to exist.
    bytes_.at(offset + sizeof(T) - 1);  // throws when out of range
    T value;
    std::memcpy(&value, &bytes_[offset], sizeof(T));
    return value;
  }
  // Callers name T themselves, because it sets how many bytes are overwritten. The plain literal
  // 65535 would deduce int and write four bytes at the two-byte e_shnum, running into the field
  // after it.
  template <typename T>
  void Put(size_t offset, T value) {
    bytes_.at(offset + sizeof(T) - 1);  // throws when out of range
    std::memcpy(&bytes_[offset], &value, sizeof(T));
  }

  Elf64_Ehdr Header() const { return At<Elf64_Ehdr>(0); }
  size_t SectionAt(size_t index) const { return Header().e_shoff + index * sizeof(Elf64_Shdr); }
  Elf64_Shdr Section(size_t index) const { return At<Elf64_Shdr>(SectionAt(index)); }
  size_t NoteSectionAt() const { return SectionAt(*noteSection_); }
  size_t NoteAt() const { return Section(*noteSection_).sh_offset; }
  // Where field `i` (major, minor, release, build) of the stamp lies.
  size_t FieldAt(size_t i) const { return NoteAt() + sizeof(Elf64_Nhdr) + 12 + 4 * i; }

  std::string& Bytes() { return bytes_; }
  const std::string& Bytes() const { return bytes_; }

  fs::path WriteTo(const fs::path& file) const {
    WriteText(file, bytes_);
    return file;
  }

 private:
  std::string bytes_;
  // An index and not an offset, so that NoteAt follows the section header as it stands after a
  // Put.
  std::optional<size_t> noteSection_;
};

// ParseVersionStamp on bytes in memory; a read outside them fails the test.
std::optional<VersionStamp> ParseInMemory(const std::string& bytes, const std::string& what) {
  return ParseVersionStamp(bytes.size(), [&](std::uint64_t offset, std::span<std::byte> out) {
    // The order matters: once offset is known not to pass the end, the subtraction cannot drop
    // below zero. A sum would wrap instead: offset 2^64 - 9 plus 64 bytes comes to 55 and would
    // look like a good read.
    if (offset > bytes.size() || out.size() > bytes.size() - offset) {
      ADD_FAILURE() << what << ": read of " << out.size() << " bytes at " << offset << ", past the end";
      return false;
    }
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return true;
  });
}

TEST(ReadVersionStamp, ReadsTheVersionTheBuildStamped) {
  EXPECT_EQ(ReadVersionStamp(WENDMARK_PROBE_STAMPED), (VersionStamp{7, 8, 9, 10}));
  EXPECT_EQ(ReadVersionStamp(WENDMARK_PROBE_EDGE), (VersionStamp{65535, 0, 10, 65535}));
  EXPECT_EQ(ReadVersionStamp(WENDMARK_PROBE_PROJECT), ProjectVersion());
  EXPECT_EQ(ReadVersionStamp(WENDMARK_PROBE_PLAIN), std::nullopt);
  // This test program is not stamped.
  EXPECT_EQ(ReadVersionStamp(ProgramFile()), std::nullopt);
}

TEST(ReadVersionStamp, FollowsLinks) {
  TempFolder folder;
  fs::create_symlink(WENDMARK_PROBE_STAMPED, folder.Path() / "link");
  EXPECT_EQ(ReadVersionStamp(folder.Path() / "link"), (VersionStamp{7, 8, 9, 10}));
}

TEST(ReadVersionStamp, NothingForFilesThatAreNotStampedExecutables) {
  TempFolder folder;
  const fs::path dir = folder.Path();
  // The version stands here as text, so a reader that merely searched for the digits would be
  // caught.
  WriteText(dir / "text", "#!/bin/sh\necho 7.8.9.10\n");
  WriteText(dir / "empty", "");
  // The literal is in two pieces because E is a hex digit and would otherwise be taken into the
  // \x7f escape.
  WriteText(dir / "magic only",
            "\x7f"
            "ELF");
  // The note's bytes alone, outside any section.
  const Image stamped(WENDMARK_PROBE_STAMPED);
  // Forty bytes make the whole note: 12 of header, 9 of owner padded to 12, and four fields of 4.
  // With no ELF header or section table in front, nothing points to it.
  WriteText(dir / "note only", stamped.Bytes().substr(stamped.NoteAt(), 40));
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  for (const char* name : {"text", "empty", "magic only", "note only", "folder", "missing", "dangling"}) {
    EXPECT_EQ(ReadVersionStamp(dir / name), std::nullopt) << name;
  }
  // Starts as a stamp of zeros, so the check at the end passes only if the read ran and returned
  // nothing.
  std::optional<VersionStamp> fromFifo = VersionStamp{};
  // A reader that blocks on the fifo is let go by the helper instead of hanging.
  wendmark::testing::FifoWasOpened(dir / "fifo", [&] { fromFifo = ReadVersionStamp(dir / "fifo"); });
  EXPECT_EQ(fromFifo, std::nullopt);
}

TEST(ReadVersionStamp, NothingFromACopyCutShort) {
  TempFolder folder;
  const Image stamped(WENDMARK_PROBE_STAMPED);
  const std::string& bytes = stamped.Bytes();
  const size_t tableAt = stamped.Header().e_shoff;
  // The cuts fall before, inside and just after the ELF header, inside the note and at its end (20
  // is 12 of note header and 8 of owner), halfway, and at and inside the section table, where 64 *
  // 2 + 7 leaves two whole section headers and 7 bytes of a third. The last one loses a single
  // byte.
  const size_t cuts[] = {0,
                         1,
                         4,
                         sizeof(Elf64_Ehdr) - 1,
                         sizeof(Elf64_Ehdr),
                         stamped.NoteAt() + 20,
                         stamped.NoteAt() + 40,
                         bytes.size() / 2,
                         tableAt,
                         tableAt + sizeof(Elf64_Shdr) * 2 + 7,
                         bytes.size() - 1};
  // The full copy is read, so a cut copy fails only for being cut.
  ASSERT_EQ(ReadVersionStamp(stamped.WriteTo(folder.Path() / "whole")), (VersionStamp{7, 8, 9, 10}));
  for (size_t cut : cuts) {
    // substr with a cut past the end would hand back the whole file, and the stamp read from it
    // would look like the parser's mistake.
    ASSERT_LT(cut, bytes.size());
    WriteText(folder.Path() / "cut", bytes.substr(0, cut));
    EXPECT_EQ(ReadVersionStamp(folder.Path() / "cut"), std::nullopt) << "cut at " << cut;
    EXPECT_EQ(ParseInMemory(bytes.substr(0, cut), "cut at " + std::to_string(cut)), std::nullopt);
  }
}

// One row of the table below: apply changes a copy of the stamped image in place, and expected is
// nullopt where the reader must refuse it.
struct Damage {
  const char* name;
  std::function<void(Image&)> apply;
  std::optional<VersionStamp> expected;
};

TEST(ReadVersionStamp, DamagedCopies) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  // The owner's bytes follow the note header, so nhdr + 7 is the k of Wendmark and nhdr + 8 its
  // NUL.
  const size_t nhdr = sizeof(Elf64_Nhdr);
  const auto shoff = offsetof(Elf64_Ehdr, e_shoff);
  const auto shnum = offsetof(Elf64_Ehdr, e_shnum);
  const auto shentsize = offsetof(Elf64_Ehdr, e_shentsize);
  const auto sectionOffset = offsetof(Elf64_Shdr, sh_offset);
  const auto sectionSize = offsetof(Elf64_Shdr, sh_size);
  const auto sectionType = offsetof(Elf64_Shdr, sh_type);
  const VersionStamp kStamp{7, 8, 9, 10};

  // Accepted and refused rows pin the limits: section size 39 is one short of the 40-byte note, 64
  // * 1024 is read and one byte more is not, and a field may be 65535 but not 65536. The offsets
  // of kMax64 - 8 are there for sums, since adding a size wraps to a small number that a plain
  // range check would let through. In the note header, + 4 is the descriptor's length and + 8 the
  // type.
  const Damage damages[] = {
      {"nothing changed", [](Image&) {}, kStamp},
      {"section table past the end", [&](Image& i) { i.Put<std::uint64_t>(shoff, i.Bytes().size()); },
       std::nullopt},
      {"section table at the last byte", [&](Image& i) { i.Put<std::uint64_t>(shoff, i.Bytes().size() - 1); },
       std::nullopt},
      {"section table offset that wraps around", [&](Image& i) { i.Put<std::uint64_t>(shoff, kMax64 - 8); },
       std::nullopt},
      {"no section table", [&](Image& i) { i.Put<std::uint64_t>(shoff, 0); }, std::nullopt},
      {"more sections than the file holds", [&](Image& i) { i.Put<std::uint16_t>(shnum, 65535); },
       std::nullopt},
      {"no sections", [&](Image& i) { i.Put<std::uint16_t>(shnum, 0); }, std::nullopt},
      {"sections of another size", [&](Image& i) { i.Put<std::uint16_t>(shentsize, 32); }, std::nullopt},
      {"not ELF", [](Image& i) { i.Bytes()[1] = 'X'; }, std::nullopt},
      {"32-bit", [](Image& i) { i.Bytes()[EI_CLASS] = ELFCLASS32; }, std::nullopt},
      {"big-endian", [](Image& i) { i.Bytes()[EI_DATA] = ELFDATA2MSB; }, std::nullopt},
      {"unknown ELF version", [](Image& i) { i.Bytes()[EI_VERSION] = 2; }, std::nullopt},
      {"note section past the end",
       [&](Image& i) { i.Put<std::uint64_t>(i.NoteSectionAt() + sectionOffset, i.Bytes().size()); },
       std::nullopt},
      {"note section offset that wraps around",
       [&](Image& i) { i.Put<std::uint64_t>(i.NoteSectionAt() + sectionOffset, kMax64 - 8); }, std::nullopt},
      {"note section larger than the file",
       [&](Image& i) { i.Put<std::uint64_t>(i.NoteSectionAt() + sectionSize, kMax64); }, std::nullopt},
      {"note section shorter than the note",
       [&](Image& i) { i.Put<std::uint64_t>(i.NoteSectionAt() + sectionSize, 39); }, std::nullopt},
      {"note section too large to read",
       [&](Image& i) { i.Put<std::uint64_t>(i.NoteSectionAt() + sectionSize, 64 * 1024 + 1); }, std::nullopt},
      {"note section of the largest size read",
       [&](Image& i) { i.Put<std::uint64_t>(i.NoteSectionAt() + sectionSize, 64 * 1024); }, kStamp},
      {"note section of another type",
       [&](Image& i) { i.Put<std::uint32_t>(i.NoteSectionAt() + sectionType, SHT_PROGBITS); }, std::nullopt},
      {"owner's length past the section", [](Image& i) { i.Put<std::uint32_t>(i.NoteAt(), kMax32); },
       std::nullopt},
      {"descriptor's length past the section", [](Image& i) { i.Put<std::uint32_t>(i.NoteAt() + 4, kMax32); },
       std::nullopt},
      {"descriptor of three fields", [](Image& i) { i.Put<std::uint32_t>(i.NoteAt() + 4, 12); },
       std::nullopt},
      {"another note type", [](Image& i) { i.Put<std::uint32_t>(i.NoteAt() + 8, 2); }, std::nullopt},
      {"another owner", [&](Image& i) { i.Bytes()[i.NoteAt() + nhdr + 7] = 'x'; }, std::nullopt},
      {"owner without its NUL", [&](Image& i) { i.Bytes()[i.NoteAt() + nhdr + 8] = 'x'; }, std::nullopt},
      {"build over 65535", [](Image& i) { i.Put<std::uint32_t>(i.FieldAt(3), 65536); }, std::nullopt},
      {"major over 65535", [](Image& i) { i.Put<std::uint32_t>(i.FieldAt(0), kMax32); }, std::nullopt},
      {"every field at its largest",
       [](Image& i) {
         for (size_t f = 0; f < 4; ++f) i.Put<std::uint32_t>(i.FieldAt(f), 65535);
       },
       VersionStamp{65535, 65535, 65535, 65535}},
      {"fields read in their order",
       [](Image& i) {
         // Gives 0x0102, 0x0204, 0x0306 and 0x0408: four different values, each of two different
         // bytes, so a swap of fields or of byte order shows.
         for (size_t f = 0; f < 4; ++f) i.Put<std::uint32_t>(i.FieldAt(f), 0x0102 * (f + 1));
       },
       VersionStamp{0x0102, 0x0204, 0x0306, 0x0408}},
  };
  TempFolder folder;
  // The 70000 zeros added below exceed 64 * 1024 = 65536, so a note section of that size ends
  // inside the file wherever it starts. The row one byte larger is then refused for its size and
  // not for running past the end.
  Image original(WENDMARK_PROBE_STAMPED);
  // Bytes after everything else change nothing, and leave room for a large note section.
  original.Bytes().append(70000, '\0');
  for (const Damage& damage : damages) {
    Image copy = original;
    damage.apply(copy);
    EXPECT_EQ(copy.Bytes().size(), original.Bytes().size()) << damage.name;
    EXPECT_EQ(ReadVersionStamp(copy.WriteTo(folder.Path() / "copy")), damage.expected) << damage.name;
    // The same bytes again without a file, where a read outside them is reported even if the
    // result is right.
    EXPECT_EQ(ParseInMemory(copy.Bytes(), damage.name), damage.expected) << damage.name;
  }
}

// A note for the image below: its owner with the NUL, its descriptor, each
// padded to `alignment`.
std::string Note(const std::string& owner, std::uint32_t type, const std::string& descriptor,
                 size_t alignment) {
  // The outer % turns a full step into none: with alignment 4, 21 bytes get 3 zeros and 24 get 0,
  // where 4 - 0 alone would add 4.
  auto pad = [alignment](std::string s) {
    return s.append((alignment - s.size() % alignment) % alignment, '\0');
  };
  // The lengths are those before padding, with the NUL counted: 9 and 16 for our note. A reader
  // has to round them up itself to find the next note.
  Elf64_Nhdr header{static_cast<Elf64_Word>(owner.size() + 1), static_cast<Elf64_Word>(descriptor.size()),
                    type};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  // Header and owner are padded as one piece. At alignment 8 the 12 + 9 bytes grow to 24, so the
  // descriptor starts on a multiple of 8; padding the owner alone to 16 would start it at 28.
  return pad(bytes + owner + '\0') + pad(descriptor);
}

std::string Fields(std::uint32_t major, std::uint32_t minor, std::uint32_t release, std::uint32_t build) {
  const std::uint32_t fields[] = {major, minor, release, build};
  // The length is given because the fields hold zero bytes, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(fields), sizeof fields);
}

// A minimal ELF image: the header, then the notes as one note section of
// this alignment, then the section table (the null section and that one).
std::string ImageWithNotes(const std::string& notes, std::uint64_t alignment) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  // The table starts where the notes end, so this sum must match the order of the pieces joined in
  // the return: 64 + 40 = 104 for our note alone.
  header.e_shoff = sizeof header + notes.size();
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 2;
  Elf64_Shdr sections[2]{};
  sections[1].sh_type = SHT_NOTE;
  sections[1].sh_offset = sizeof header;
  sections[1].sh_size = notes.size();
  sections[1].sh_addralign = alignment;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + notes +
         std::string(reinterpret_cast<const char*>(sections), sizeof sections);
}

struct NotesCase {
  const char* name;
  std::string notes;
  std::uint64_t alignment;
  std::optional<VersionStamp> expected;
};

// Notes that other tools put beside ours, with lengths that need padding.
TEST(ParseVersionStamp, FindsTheNoteAmongOthers) {
  const std::string ours = Note("Wendmark", 1, Fields(3, 1, 4, 1), 4);
  // After the padded notes ours begins at 44: GNU takes 16 + 8 and Go 16 + 4. A parser that did
  // not round up would look for the second note at 21. The owner with extra NULs has the same
  // padded bytes as ours and differs only in its length, 11 instead of 9. The note cut to 20 bytes
  // still claims 24, so the next one is looked for 4 bytes into ours.
  const NotesCase cases[] = {
      {"alone", ours, 4, VersionStamp{3, 1, 4, 1}},
      {"after padded notes", Note("GNU", 3, "12345", 4) + Note("Go", 4, "x", 4) + ours, 4,
       VersionStamp{3, 1, 4, 1}},
      {"after an empty note", Note("", 0, "", 4) + ours, 4, VersionStamp{3, 1, 4, 1}},
      {"in a section aligned to 8", Note("GNU", 5, "123", 8) + Note("Wendmark", 1, Fields(2, 7, 1, 8), 8), 8,
       VersionStamp{2, 7, 1, 8}},
      {"first of two", ours + Note("Wendmark", 1, Fields(9, 9, 9, 9), 4), 4, VersionStamp{3, 1, 4, 1}},
      {"owner as a prefix", Note("Wendmar", 1, Fields(1, 1, 1, 1), 4), 4, std::nullopt},
      {"owner with NULs after it", Note(std::string("Wendmark\0\0", 10), 1, Fields(1, 1, 1, 1), 4), 4,
       std::nullopt},
      {"owner longer", Note("Wendmarks", 1, Fields(1, 1, 1, 1), 4), 4, std::nullopt},
      {"a note cut short before ours", Note("GNU", 3, "12345", 4).substr(0, 20) + ours, 4, std::nullopt},
      {"no notes", "", 4, std::nullopt},
  };
  for (const NotesCase& c : cases) {
    EXPECT_EQ(ParseInMemory(ImageWithNotes(c.notes, c.alignment), c.name), c.expected) << c.name;
  }
}

// Every read lies inside the image, and only the header, the section table
// and the note sections are read: not the whole (possibly large) file.
TEST(ParseVersionStamp, ReadsOnlyTheHeadersAndTheNotes) {
  const Image stamped(WENDMARK_PROBE_STAMPED);
  const std::string& bytes = stamped.Bytes();
  const Elf64_Ehdr header = stamped.Header();
  std::uint64_t expected = sizeof(Elf64_Ehdr) + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    if (stamped.Section(i).sh_type == SHT_NOTE) expected += stamped.Section(i).sh_size;
  }
  // The margin gives the limit its meaning: a parser that reads the whole file goes over it more
  // than fourfold.
  ASSERT_LT(expected, bytes.size() / 4) << "the probe is too small to tell";

  std::uint64_t read = 0;
  bool outside = false;
  const auto stamp = ParseVersionStamp(bytes.size(), [&](std::uint64_t offset, std::span<std::byte> out) {
    if (offset > bytes.size() || out.size() > bytes.size() - offset) {
      outside = true;
      return false;
    }
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    read += out.size();
    return true;
  });
  EXPECT_EQ(stamp, (VersionStamp{7, 8, 9, 10}));
  EXPECT_FALSE(outside);
  // At most, not equal: the parser may stop at the section with the stamp and leave later notes
  // unread.
  EXPECT_LE(read, expected);
}

TEST(ParseVersionStamp, AFailedReadIsNoStamp) {
  const Image stamped(WENDMARK_PROBE_STAMPED);
  const std::string& bytes = stamped.Bytes();
  // A read that fails, as for a file that shrinks or an I/O error: of the
  // header, of the section table, of the stamp's section.
  const std::uint64_t failures[] = {0, stamped.Header().e_shoff, stamped.NoteAt()};
  for (std::uint64_t failAt : failures) {
    bool failed = false;
    const auto stamp = ParseVersionStamp(bytes.size(), [&](std::uint64_t offset, std::span<std::byte> out) {
      // Sets the flag and returns false in one step. The match is on the exact start, so the
      // parser has to begin a read at each of these offsets; the check of failed below tells when
      // it did not.
      if (offset == failAt) return !(failed = true);
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return true;
    });
    EXPECT_TRUE(failed) << "no read at " << failAt;
    EXPECT_EQ(stamp, std::nullopt) << "the read at " << failAt << " failed";
  }
}

}  // namespace
}  // namespace wendmark::platform
