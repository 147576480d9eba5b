// The version note: read back from binaries the build stamped, and parsed from images made
// here in every ELF shape (32/64-bit, both byte orders, with and without section headers),
// truncated or with hostile sizes and offsets. Each image is copied into a buffer of exactly
// its size, so a read past its end is a heap overflow the sanitizer builds report.

#include "platform/file_version.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using vvr::testing::SandboxTest;
using vvr::testing::Wide;
using Bytes = std::vector<uint8_t>;
using Words = std::array<uint16_t, 4>;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

void Put(Bytes* bytes, size_t offset, size_t width, uint64_t value, bool bigEndian) {
  for (size_t i = 0; i < width; ++i) {
    size_t index = bigEndian ? width - 1 - i : i;
    (*bytes)[offset + index] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void Align(Bytes* bytes, size_t align) {
  while (bytes->size() % align != 0) {
    bytes->push_back(0);
  }
}

// Our descriptor: format, flags, reserved, four little-endian words, text length, text.
Bytes Descriptor(const Words& words, std::optional<std::string> text, uint8_t format = 1) {
  Bytes desc(16, 0);
  desc[0] = format;
  desc[1] = text ? 1 : 0;
  for (size_t i = 0; i < 4; ++i) {
    Put(&desc, 4 + 2 * i, 2, words[i], false);
  }
  if (text) {
    Put(&desc, 12, 4, text->size(), false);
    desc.insert(desc.end(), text->begin(), text->end());
  }
  return desc;
}

struct Note {
  std::string name = std::string("VevovuRerera", 13);  // namesz counts the NUL
  uint32_t type = 1;
  Bytes desc;
};

Note OurNote(const Words& words, std::optional<std::string> text) {
  return Note{.desc = Descriptor(words, std::move(text))};
}

void AppendNote(Bytes* region, const Note& note, bool bigEndian, size_t align) {
  size_t header = region->size();
  region->resize(header + 12);
  Put(region, header, 4, note.name.size(), bigEndian);
  Put(region, header + 4, 4, note.desc.size(), bigEndian);
  Put(region, header + 8, 4, note.type, bigEndian);
  region->insert(region->end(), note.name.begin(), note.name.end());
  Align(region, align);
  region->insert(region->end(), note.desc.begin(), note.desc.end());
  Align(region, align);
}

struct Shape {
  bool is64 = true;
  bool bigEndian = false;
  bool sectionHeaders = true;  // else only a PT_NOTE program header finds the notes
  size_t align = 4;
};

// An image made here, with the places of the fields the hostile cases change.
struct Image {
  Shape shape;
  Bytes bytes;
  size_t region = 0;  // the note region
  size_t table = 0;   // the header table, at the very end of the image
  size_t entry = 0;   // the note section's or segment's entry in it

  size_t Word() const { return shape.is64 ? 8 : 4; }
  void Set(size_t offset, size_t width, uint64_t value) {
    Put(&bytes, offset, width, value, shape.bigEndian);
  }
  // ELF header fields.
  size_t ShOff() const { return shape.is64 ? 40 : 32; }
  size_t PhOff() const { return shape.is64 ? 32 : 28; }
  size_t ShEntSize() const { return shape.is64 ? 58 : 46; }
  size_t ShNum() const { return shape.is64 ? 60 : 48; }
  size_t PhNum() const { return shape.is64 ? 56 : 44; }
  // Fields of the note's entry, section or program header.
  size_t EntryOffset() const {
    return entry + (shape.sectionHeaders ? (shape.is64 ? 24 : 16) : (shape.is64 ? 8 : 4));
  }
  size_t EntrySize() const {
    return entry + (shape.sectionHeaders ? (shape.is64 ? 32 : 20) : (shape.is64 ? 32 : 16));
  }
  size_t EntryAlign() const {
    return entry + (shape.sectionHeaders ? (shape.is64 ? 48 : 32) : (shape.is64 ? 48 : 28));
  }
  // The fields of the first note's header.
  size_t NameSize() const { return region; }
  size_t DescSize() const { return region + 4; }
};

// [ELF header][note region][header table]. The table comes last so that every strict
// prefix of the image lacks part of it.
Image MakeImage(const Shape& shape, const std::vector<Note>& notes) {
  Image image{.shape = shape};
  const bool is64 = shape.is64;
  Bytes& b = image.bytes;
  b.assign(is64 ? 64 : 52, 0);
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[4] = is64 ? 2 : 1;
  b[5] = shape.bigEndian ? 2 : 1;
  b[6] = 1;
  image.Set(16, 2, 3);                     // e_type: shared object
  image.Set(18, 2, is64 ? 62 : 3);         // e_machine
  image.Set(20, 4, 1);                     // e_version
  image.Set(is64 ? 52 : 40, 2, b.size());  // e_ehsize

  Align(&b, 8);
  image.region = b.size();
  for (const Note& note : notes) {
    AppendNote(&b, note, shape.bigEndian, shape.align);
  }
  const size_t regionSize = b.size() - image.region;
  Align(&b, 8);
  image.table = b.size();
  const size_t word = image.Word();
  if (shape.sectionHeaders) {
    const size_t entrySize = is64 ? 64 : 40;
    b.resize(b.size() + 2 * entrySize);  // section 0 is the null section
    image.entry = image.table + entrySize;
    image.Set(image.entry + 4, 4, 7);     // SHT_NOTE
    image.Set(image.entry + 8, word, 2);  // SHF_ALLOC
    image.Set(image.ShOff(), word, image.table);
    image.Set(image.ShEntSize(), 2, entrySize);
    image.Set(image.ShNum(), 2, 2);
  } else {
    const size_t entrySize = is64 ? 56 : 32;
    b.resize(b.size() + entrySize);
    image.entry = image.table;
    image.Set(image.entry, 4, 4);  // PT_NOTE
    image.Set(image.PhOff(), word, image.table);
    image.Set(is64 ? 54 : 42, 2, entrySize);
    image.Set(image.PhNum(), 2, 1);
  }
  image.Set(image.EntryOffset(), word, image.region);
  image.Set(image.EntrySize(), word, regionSize);
  image.Set(image.EntryAlign(), word, shape.align);
  return image;
}

// Parses a copy of exactly `length` bytes of `bytes`.
std::optional<FileVersionInfo> Parse(const Bytes& bytes, size_t length) {
  Bytes copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length));
  copy.shrink_to_fit();
  FileVersionInfo info;
  if (!ParseFileVersionNote(copy, &info)) {
    return std::nullopt;
  }
  return info;
}
std::optional<FileVersionInfo> Parse(const Bytes& bytes) {
  return Parse(bytes, bytes.size());
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr Words kProjectWords = {VVR_PROJECT_VERSION_WORDS};
const Words kSample = {1, 0x0203, 0xfffe, 7};

// --- Binaries stamped by the build -------------------------------------------------------

struct StampedCase {
  const char* name;
  const char* path;
  Words words;
  std::optional<std::string> text;
};

void PrintTo(const StampedCase& c, std::ostream* os) {
  *os << c.name;
}

class StampedBinaryTest : public ::testing::TestWithParam<StampedCase> {};

TEST_P(StampedBinaryTest, ReadsTheNoteTheBuildWrote) {
  const StampedCase& c = GetParam();
  FileVersionInfo fromFile;
  Status status = ReadFileVersion(Utf8ToWide(c.path), &fromFile);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(fromFile.words, c.words);
  EXPECT_EQ(fromFile.versionText, c.text);

  // The whole image in memory gives the same answer as the positioned reads.
  std::optional<FileVersionInfo> fromImage = Parse(ReadAll(c.path));
  ASSERT_TRUE(fromImage);
  EXPECT_EQ(fromImage->words, c.words);
  EXPECT_EQ(fromImage->versionText, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, StampedBinaryTest,
    ::testing::Values(
        StampedCase{"Text", VVR_VERSION_FIXTURE_TEXT, {7, 8, 9, 10}, "1, 2, 3, 4"},
        StampedCase{"Spaces", VVR_VERSION_FIXTURE_SPACES, {7, 8, 9, 10}, "   "},
        StampedCase{"EmptyText", VVR_VERSION_FIXTURE_EMPTY_TEXT, {7, 8, 9, 10}, ""},
        StampedCase{"MissingPartsAreZero", VVR_VERSION_FIXTURE_SHORT, {3, 4, 0, 0}, std::nullopt},
        StampedCase{"ProjectVersionUnderGc", VVR_VERSION_FIXTURE_PROJECT, kProjectWords,
                    std::nullopt}),
    [](const ::testing::TestParamInfo<StampedCase>& param) { return param.param.name; });

// The section table of a real binary gone (as a section-stripping tool leaves it): the
// PT_NOTE program header still leads to the note.
TEST(StampedBinary, FoundThroughProgramHeadersWithoutSectionTable) {
  Bytes image = ReadAll(VVR_VERSION_FIXTURE_TEXT);
  ASSERT_GT(image.size(), 64u);
  ASSERT_EQ(image[4], 2) << "the fixture is expected to be a 64-bit binary";
  Put(&image, 40, 8, 0, image[5] == 2);  // e_shoff
  Put(&image, 60, 2, 0, image[5] == 2);  // e_shnum
  std::optional<FileVersionInfo> info = Parse(image);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->words, (Words{7, 8, 9, 10}));
  EXPECT_EQ(info->versionText, "1, 2, 3, 4");
}

TEST(StampedBinary, TruncatedCopiesHaveNoVersion) {
  const Bytes image = ReadAll(VVR_VERSION_FIXTURE_TEXT);
  ASSERT_GT(image.size(), 4096u);
  // The section table sits at the end of a linked binary: no strict prefix holds it whole.
  for (size_t length : {size_t{0}, size_t{4}, size_t{16}, size_t{63}, size_t{64}, size_t{1024},
                        image.size() / 2, image.size() - 64, image.size() - 1}) {
    EXPECT_FALSE(Parse(image, length)) << "prefix of " << length << " bytes";
  }
}

TEST(StampedBinary, UnstampedBinaryHasNoVersion) {
  FileVersionInfo info;
  EXPECT_TRUE(ReadFileVersion(Utf8ToWide(VVR_VERSION_FIXTURE_UNSTAMPED), &info)
                  .Is(ErrorKind::kInvalidInput));
  EXPECT_FALSE(Parse(ReadAll(VVR_VERSION_FIXTURE_UNSTAMPED)));
}

// --- Images made here -------------------------------------------------------------------

struct ShapeCase {
  const char* name;
  Shape shape;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ImageShapeTest, FindsTheNoteAmongOthers) {
  Shape shape = GetParam().shape;
  // Another owner's note with the same type, an empty note and one of ours with a wrong type
  // come first; the words keep their little-endian order in a big-endian file.
  Note foreign{.name = std::string("GNU", 4), .type = 1, .desc = Bytes(20, 0xab)};
  Note empty{.name = "", .type = 0, .desc = {}};
  Note wrongType = OurNote({9, 9, 9, 9}, "x");
  wrongType.type = 2;
  Image image = MakeImage(shape, {foreign, empty, wrongType, OurNote(kSample, "5, 6")});
  std::optional<FileVersionInfo> info = Parse(image.bytes);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->words, kSample);
  EXPECT_EQ(info->versionText, "5, 6");
}

TEST_P(ImageShapeTest, EveryStrictPrefixHasNoVersion) {
  Image image = MakeImage(GetParam().shape, {OurNote(kSample, "1, 2, 3, 4")});
  ASSERT_TRUE(Parse(image.bytes));
  for (size_t length = 0; length < image.bytes.size(); ++length) {
    EXPECT_FALSE(Parse(image.bytes, length)) << "prefix of " << length << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ImageShapeTest,
    ::testing::Values(ShapeCase{"Elf64Little", {true, false, true, 4}},
                      ShapeCase{"Elf64Big", {true, true, true, 4}},
                      ShapeCase{"Elf32Little", {false, false, true, 4}},
                      ShapeCase{"Elf32Big", {false, true, true, 4}},
                      ShapeCase{"Elf64Aligned8", {true, false, true, 8}},
                      ShapeCase{"Elf64LittleSegments", {true, false, false, 4}},
                      ShapeCase{"Elf32BigSegments", {false, true, false, 4}},
                      ShapeCase{"Elf64BigSegmentsAligned8", {true, true, false, 8}}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return param.param.name; });

struct HostileCase {
  const char* name;
  Shape shape;
  std::function<void(Image*)> change;
  bool found;  // a few changes leave an image that still has its note
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileImageTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileImageTest, NeverReadsOutsideTheImage) {
  const HostileCase& c = GetParam();
  Image image = MakeImage(c.shape, {OurNote(kSample, "1, 2")});
  c.change(&image);
  EXPECT_EQ(Parse(image.bytes).has_value(), c.found);
}

const Shape k64 = {true, false, true, 4};
const Shape k32Big = {false, true, true, 4};
const Shape k64Segments = {true, false, false, 4};

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileImageTest,
    ::testing::Values(
        // The section table.
        HostileCase{"TableOffsetPastEnd", k64,
                    [](Image* i) { i->Set(i->ShOff(), 8, i->bytes.size()); }, false},
        HostileCase{"TableOffsetWraps", k64, [](Image* i) { i->Set(i->ShOff(), 8, kU64Max - 7); },
                    false},
        HostileCase{"TableOffsetWraps32", k32Big,
                    [](Image* i) { i->Set(i->ShOff(), 4, kU32Max - 3); }, false},
        HostileCase{"MoreSectionsThanTheImageHolds", k64,
                    [](Image* i) { i->Set(i->ShNum(), 2, 0xffff); }, false},
        HostileCase{"EntrySmallerThanASectionHeader", k64,
                    [](Image* i) { i->Set(i->ShEntSize(), 2, 63); }, false},
        HostileCase{"ExtendedCountOverflowsTableSize", k64,
                    [](Image* i) {
                      i->Set(i->ShNum(), 2, 0);
                      i->Set(i->table + 32, 8, uint64_t{1} << 60);  // section 0's sh_size
                    },
                    false},
        HostileCase{"ExtendedCountOfTwo", k64,
                    [](Image* i) {
                      i->Set(i->ShNum(), 2, 0);
                      i->Set(i->table + 32, 8, 2);
                    },
                    true},
        // The note section.
        HostileCase{"SectionOffsetPastEnd", k64,
                    [](Image* i) { i->Set(i->EntryOffset(), 8, i->bytes.size() + 1); }, false},
        HostileCase{"SectionOffsetPlusSizeWraps", k64,
                    [](Image* i) { i->Set(i->EntryOffset(), 8, kU64Max - 3); }, false},
        HostileCase{"SectionSizePastEnd", k32Big,
                    [](Image* i) { i->Set(i->EntrySize(), 4, i->bytes.size()); }, false},
        HostileCase{"SectionSizeHuge", k64, [](Image* i) { i->Set(i->EntrySize(), 8, kU64Max); },
                    false},
        HostileCase{"SectionOddAlignment", k64, [](Image* i) { i->Set(i->EntryAlign(), 8, 16); },
                    false},
        HostileCase{"ZeroSizedSection", k64, [](Image* i) { i->Set(i->EntrySize(), 8, 0); }, false},
        HostileCase{"SectionCutInsideTheNote", k64,
                    [](Image* i) { i->Set(i->EntrySize(), 8, 12 + 16 + 8); }, false},
        // The note's own sizes.
        HostileCase{"NameSizeOverflows", k64, [](Image* i) { i->Set(i->NameSize(), 4, kU32Max); },
                    false},
        HostileCase{"DescSizeOverflows", k32Big,
                    [](Image* i) { i->Set(i->DescSize(), 4, kU32Max); }, false},
        HostileCase{"DescSizeOnePastRegion", k64,
                    // The descriptor is 20 bytes and ends the region.
                    [](Image* i) { i->Set(i->DescSize(), 4, 21); }, false},
        HostileCase{"DescShorterThanItsFields", k64, [](Image* i) { i->Set(i->DescSize(), 4, 15); },
                    false},
        HostileCase{"TextLongerThanDesc", k64,
                    // "1, 2" is 4 bytes long.
                    [](Image* i) { i->Set(i->region + 12 + 16 + 12, 4, 5); }, false},
        HostileCase{"UnknownFormat", k64, [](Image* i) { i->bytes[i->region + 12 + 16] = 2; },
                    false},
        HostileCase{"NameWithoutTerminator", k64,
                    [](Image* i) { i->bytes[i->region + 12 + 12] = 'x'; }, false},
        // The program headers, when there are no sections.
        HostileCase{"SegmentOffsetPastEnd", k64Segments,
                    [](Image* i) { i->Set(i->EntryOffset(), 8, i->bytes.size()); }, false},
        HostileCase{"SegmentSizeWraps", k64Segments,
                    [](Image* i) { i->Set(i->EntrySize(), 8, kU64Max); }, false},
        HostileCase{"SegmentTableOffsetWraps", k64Segments,
                    [](Image* i) { i->Set(i->PhOff(), 8, kU64Max - 1); }, false},
        HostileCase{"SegmentCountInMissingSectionZero", k64Segments,
                    [](Image* i) { i->Set(i->PhNum(), 2, 0xffff); }, false},
        HostileCase{"NoHeadersAtAll", k64Segments, [](Image* i) { i->Set(i->PhNum(), 2, 0); },
                    false}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

TEST(ImageTest, NotElfBytesHaveNoVersion) {
  Image good = MakeImage(k64, {OurNote(kSample, std::nullopt)});
  const std::vector<std::pair<const char*, std::function<void(Bytes*)>>> cases = {
      {"empty", [](Bytes* b) { b->clear(); }},
      {"text", [](Bytes* b) { *b = Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }},
      {"portable executable",
       [](Bytes* b) {
         (*b)[0] = 'M';
         (*b)[1] = 'Z';
       }},
      {"bad magic", [](Bytes* b) { (*b)[3] = 'G'; }},
      {"class 3", [](Bytes* b) { (*b)[4] = 3; }},
      {"no byte order", [](Bytes* b) { (*b)[5] = 0; }},
      {"version 0", [](Bytes* b) { (*b)[6] = 0; }},
      {"zeros", [](Bytes* b) { std::fill(b->begin(), b->end(), 0); }},
  };
  for (const auto& [name, change] : cases) {
    Bytes bytes = good.bytes;
    change(&bytes);
    EXPECT_FALSE(Parse(bytes)) << name;
  }
}

TEST(ImageTest, DescriptorDetails) {
  // A text ends at its first NUL.
  EXPECT_EQ(
      Parse(MakeImage(k64, {OurNote(kSample, std::string("1.2\0junk", 8))}).bytes)->versionText,
      "1.2");
  // A note of ours in a later format is passed over; an understood one after it is used.
  Note later = OurNote({9, 9, 9, 9}, "9");
  later.desc[0] = 2;
  std::optional<FileVersionInfo> info =
      Parse(MakeImage(k64, {later, OurNote(kSample, std::nullopt)}).bytes);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->words, kSample);
  EXPECT_FALSE(info->versionText);
  // A later format may append fields: the reader takes what it knows.
  Note longer = OurNote(kSample, "4");
  longer.desc.insert(longer.desc.end(), {0xee, 0xee, 0xee});
  info = Parse(MakeImage(k64, {longer}).bytes);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->versionText, "4");
  // Text flag clear: no text, whatever the length field says.
  Note noFlag = OurNote(kSample, "abc");
  noFlag.desc[1] = 0;
  EXPECT_FALSE(Parse(MakeImage(k64, {noFlag}).bytes)->versionText);
}

TEST(ImageTest, OversizedNoteRegionIsPassedOver) {
  // A section of more than the 1 MiB looked into comes before ours. Its bytes would make a
  // malformed note if it were walked, so finding ours shows it was passed over.
  Image image = MakeImage(k64, {OurNote(kSample, std::nullopt)});
  Bytes& b = image.bytes;
  const size_t entrySize = 64;
  const Bytes oldTable(b.begin() + static_cast<ptrdiff_t>(image.table), b.end());
  ASSERT_EQ(oldTable.size(), 2 * entrySize);
  const size_t bigRegion = b.size();
  const size_t bigSize = (size_t{1} << 20) + 8;
  b.resize(bigRegion + bigSize, 0xff);
  const size_t table = b.size();
  b.insert(b.end(), oldTable.begin(), oldTable.end());              // null, then big
  b.insert(b.end(), oldTable.begin() + entrySize, oldTable.end());  // ours
  image.table = table;
  image.entry = table + entrySize;
  image.Set(image.ShOff(), 8, table);
  image.Set(image.ShNum(), 2, 3);
  image.Set(image.EntryOffset(), 8, bigRegion);
  image.Set(image.EntrySize(), 8, bigSize);
  std::optional<FileVersionInfo> info = Parse(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->words, kSample);
}

// --- Reading files ----------------------------------------------------------------------

class ReadFileVersionTest : public SandboxTest {};

TEST_F(ReadFileVersionTest, FilesWithoutVersion) {
  FileVersionInfo info;
  info.words = {5, 5, 5, 5};
  EXPECT_TRUE(ReadFileVersion(Wide(sandbox_.Path("missing.so")), &info).Is(ErrorKind::kNotFound));
  EXPECT_TRUE(ReadFileVersion(Wide(sandbox_.root()), &info).Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(ReadFileVersion(Wide(sandbox_.WriteFile("empty.so", "")), &info)
                  .Is(ErrorKind::kInvalidInput));

  Bytes stamped = ReadAll(VVR_VERSION_FIXTURE_TEXT);
  std::string half(stamped.begin(), stamped.begin() + static_cast<ptrdiff_t>(stamped.size() / 2));
  EXPECT_TRUE(ReadFileVersion(Wide(sandbox_.WriteFile("half.so", half)), &info)
                  .Is(ErrorKind::kInvalidInput));

  // A FIFO must not block the open waiting for a writer.
  std::filesystem::path fifo = sandbox_.Path("fifo.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ReadFileVersion(Wide(fifo), &info).Is(ErrorKind::kInvalidInput));

  EXPECT_EQ(info.words, (Words{5, 5, 5, 5})) << "a failure leaves the result alone";
}

TEST_F(ReadFileVersionTest, ReadsImagesMadeHere) {
  Image image = MakeImage(k32Big, {OurNote(kSample, "big")});
  std::filesystem::path path =
      sandbox_.WriteFile("big32.so", std::string(image.bytes.begin(), image.bytes.end()));
  FileVersionInfo info;
  ASSERT_TRUE(ReadFileVersion(Wide(path), &info).ok());
  EXPECT_EQ(info.words, kSample);
  EXPECT_EQ(info.versionText, "big");
}

}  // namespace
}  // namespace vvr::platform
