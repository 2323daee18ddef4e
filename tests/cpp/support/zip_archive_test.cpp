#include "zephra/support/zip_archive.hpp"

#include "zip_builder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zephra {
namespace {

using testing::build_zip;
using testing::Layout;
using testing::TestEntry;
using testing::Bytes;
using testing::set32;
using testing::text_bytes;

Bytes long_text() {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "the same sentence, over and over; ";
  return text_bytes(s);
}

std::vector<TestEntry> sample_entries() {
  return {{"arch/data.pkl", text_bytes("pickle bytes"), false},
          {"arch/data/0", long_text(), true},
          {"arch/empty", {}, true},
          {"arch/version", text_bytes("3\n"), false}};
}

TEST(ZipArchive, ReadsStoredDeflatedAndEmptyEntriesWithAndWithoutZip64) {
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    auto archive = ZipArchive::from_bytes(build_zip(sample_entries(), zip64));
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->entry_count(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const TestEntry expected = sample_entries()[i];
      EXPECT_EQ(archive->entry(i).name, expected.name);
      EXPECT_EQ(archive->find(expected.name), i);
      auto content = archive->read(i);
      ASSERT_TRUE(content) << content.error().message;
      EXPECT_EQ(*content, expected.data);
    }
    EXPECT_EQ(archive->entry(1).method, 8);
    EXPECT_EQ(archive->entry(1).uncompressed_size, long_text().size());
  }
}

TEST(ZipArchive, LookupIsByExactName) {
  auto archive = ZipArchive::from_bytes(build_zip(sample_entries()));
  ASSERT_TRUE(archive);
  for (const char* name : {"data.pkl", "arch/data.pk", "arch/data.pkl ", "ARCH/data.pkl", "/arch/data.pkl", ""}) {
    EXPECT_FALSE(archive->find(name).has_value()) << name;
  }
  auto missing = archive->read(std::string_view("arch/data/1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no entry named 'arch/data/1' in the ZIP archive");
  auto content = archive->read(std::string_view("arch/version"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, text_bytes("3\n"));
}

TEST(ZipArchive, CopiesShareTheArchive) {
  auto archive = ZipArchive::from_bytes(build_zip(sample_entries()));
  ASSERT_TRUE(archive);
  const ZipArchive copy = *archive;
  archive = ZipArchive::from_bytes(build_zip({{"other", text_bytes("x")}}));
  ASSERT_TRUE(archive);
  auto content = copy.read(1);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, long_text());
}

TEST(ZipArchive, ReadsArchivesWrittenByPythonZipfile) {
  const Bytes text = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + " of a text that deflates well\n";
    return text_bytes(s);
  }();
  auto plain = ZipArchive::from_file(ZEPHRA_ZIP_FIXTURES "/python_zipfile.zip");
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ(plain->entry_count(), 3u);
  EXPECT_EQ(*plain->read(std::string_view("root/text.txt")), text);
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*plain->read(std::string_view("root/raw.bin")), all);
  EXPECT_EQ(plain->read(std::string_view("root/empty"))->size(), 0u);

  auto zip64 = ZipArchive::from_file(ZEPHRA_ZIP_FIXTURES "/python_zip64.zip");
  ASSERT_TRUE(zip64) << zip64.error().message;
  EXPECT_EQ(*zip64->read(std::string_view("big/text.txt")), text);
}

TEST(ZipArchive, FromFileReportsAnUnreadablePath) {
  auto missing = ZipArchive::from_file("/nonexistent/zephra/archive.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot read /nonexistent/zephra/archive.zip: No such file or directory");
}

// Damage applied to a good archive, and the refusal it must produce (at open or at reading
// entry 1, the deflated one).
struct DamageCase {
  const char* label;
  std::function<void(Bytes&, const Layout&)> damage;
  bool fails_at_open;
  std::string message;
};

TEST(ZipArchive, RefusesDamagedArchivesWithClearTexts) {
  const Bytes good_text = long_text();
  const std::vector<DamageCase> cases = {
      {"empty file", [](Bytes& b, const Layout&) { b.clear(); }, true,
       "not a ZIP archive: 0 bytes hold no end-of-central-directory record"},
      {"no end record", [](Bytes& b, const Layout& l) { b[l.end_at] = 'X'; }, true,
       "not a ZIP archive: no end-of-central-directory record"},
      {"multi-disk", [](Bytes& b, const Layout& l) { b[l.end_at + 4] = 1; }, true, "ZIP archive spans several disks"},
      {"directory past the end", [](Bytes& b, const Layout& l) { set32(b, l.end_at + 16, 0x7FFFFFF0); }, true,
       "ZIP central directory (230 bytes at byte 2147483632) lies outside the archive"},
      {"entry count beyond the directory",
       [](Bytes& b, const Layout& l) {
         b[l.end_at + 8] = 0xFF;
         b[l.end_at + 10] = 0xFF;
       },
       true, "ZIP central directory of 230 bytes cannot hold 255 entries"},
      {"bad central signature", [](Bytes& b, const Layout& l) { b[l.central_at[2]] = 'Q'; }, true,
       "ZIP central directory entry 2 has a bad signature"},
      {"encrypted", [](Bytes& b, const Layout& l) { b[l.central_at[1] + 8] |= 1; }, false,
       "ZIP entry 'arch/data/0' is encrypted"},
      {"encrypted in the local header only", [](Bytes& b, const Layout& l) { b[l.local_at[1] + 6] |= 1; }, false,
       "ZIP entry 'arch/data/0' is encrypted"},
      {"method 12", [](Bytes& b, const Layout& l) { b[l.central_at[1] + 10] = 12; }, false,
       "ZIP entry 'arch/data/0' uses unsupported compression method 12"},
      {"local header moved", [](Bytes& b, const Layout& l) { b[l.local_at[1]] = 0; }, false,
       "ZIP entry 'arch/data/0' has no local header at byte 71"},
      {"local name differs", [](Bytes& b, const Layout& l) { b[l.local_at[1] + 30] = 'X'; }, false,
       "ZIP entry 'arch/data/0' disagrees with its local header"},
      {"flipped deflate bits", [](Bytes& b, const Layout& l) { b[l.data_at[1] + 3] ^= 0x5A; }, false, ""},
      {"CRC mismatch", [](Bytes& b, const Layout& l) { b[l.central_at[1] + 16] ^= 1; }, false,
       "ZIP entry 'arch/data/0' fails its CRC-32 check (recorded "},
      {"recorded size too small",
       [](Bytes& b, const Layout& l) { set32(b, l.central_at[1] + 24, 100); }, false,
       "ZIP entry 'arch/data/0' inflates beyond its recorded size of 100 bytes"},
      {"recorded size too large",
       [&](Bytes& b, const Layout& l) { set32(b, l.central_at[1] + 24, static_cast<std::uint32_t>(good_text.size() + 5)); },
       false, "ZIP entry 'arch/data/0' inflates to 10200 bytes, not its recorded 10205"},
      {"zip bomb claim", [](Bytes& b, const Layout& l) { set32(b, l.central_at[1] + 24, 0xFFFFFFF0u); }, false,
       "ZIP entry 'arch/data/0' claims 4294967280 bytes from "},
      {"stored size disagrees", [](Bytes& b, const Layout& l) { set32(b, l.central_at[0] + 24, 3); }, false, ""},
      {"data past the end", [](Bytes& b, const Layout& l) { set32(b, l.central_at[1] + 20, 0x10000000); }, false,
       "ZIP entry 'arch/data/0' (268435456 bytes at byte 112) runs past the end of the archive"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    Layout layout;
    Bytes bytes = build_zip(sample_entries(), false, &layout);
    c.damage(bytes, layout);
    auto archive = ZipArchive::from_bytes(bytes);
    if (c.fails_at_open) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(archive) << archive.error().message;
    if (std::string(c.label) == "stored size disagrees") {
      auto r = archive->read(0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "stored ZIP entry 'arch/data.pkl' records 3 bytes but holds 12");
      continue;
    }
    auto r = archive->read(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
    // The other entries stay readable.
    EXPECT_TRUE(archive->read(3));
  }
}

TEST(ZipArchive, RefusesTruncatedDeflateStreams) {
  Layout layout;
  Bytes bytes = build_zip(sample_entries(), false, &layout);
  // Cut the deflated entry's stream in half: the stored size in the directory shrinks with it.
  const std::uint32_t stored = static_cast<std::uint32_t>(layout.local_at[2] - 16 - layout.data_at[1]);
  set32(bytes, layout.central_at[1] + 20, stored / 2);
  auto archive = ZipArchive::from_bytes(bytes);
  ASSERT_TRUE(archive);
  auto r = archive->read(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deflate data of ZIP entry 'arch/data/0' is truncated");
}

TEST(ZipArchive, Zip64LocatorMustPointAtItsRecord) {
  Bytes bytes = build_zip(sample_entries(), true);
  const std::size_t locator = bytes.size() - 22 - 20;
  set32(bytes, locator + 8, 5);
  auto archive = ZipArchive::from_bytes(bytes);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message, "ZIP64 end-of-central-directory record at byte 5 is missing or truncated");
}

TEST(ZipArchive, EveryTruncationIsRefusedOrReadsBackIntact) {
  const Bytes full = build_zip(sample_entries(), true);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto archive = ZipArchive::from_bytes(Bytes(full.begin(), full.begin() + cut));
    if (!archive) continue;
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      auto r = archive->read(i);
      if (r) {
        EXPECT_EQ(*r, sample_entries()[i].data) << "cut " << cut;
      }
    }
  }
}

TEST(ZipArchive, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32_of(text_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_of({}), 0u);
}

}  // namespace
}  // namespace zephra
