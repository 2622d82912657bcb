// Every uncompressed LAS file of the shared test data: read, rewritten, and converted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "las/reader.hpp"
#include "las/writer.hpp"
#include "las_test_util.hpp"

namespace zavo::las {
namespace {

using zavo::test::testdata;

// Walks the whole test-data tree and keeps regular files whose extension is exactly ".las"; the
// comparison is case-sensitive, so a file ending ".LAS" is not collected. Sorting fixes the order,
// so each run visits the files in the same sequence whatever order the directory walk yields.
std::vector<std::filesystem::path> all_las_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testdata(""))) {
    if (entry.is_regular_file() && entry.path().extension() == ".las") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

// Files whose point data is cut short: the number of points that can be read before the error item.
const std::map<std::string, std::uint64_t> kTruncated = {
    {"garbage_nVariableLength.las", 718},  // 719 announced, the file ends 6 bytes into the last record
};

// Each file is read in full, rewritten from the header as read, compared byte for byte at the
// record level, and reopened to compare the header fields the writer keeps. The floor of 30 files
// makes an empty or misplaced test-data directory fail rather than pass with nothing checked.
TEST(LasFiles, EveryFileReadsAndRewritesWithIdenticalRecords) {
  auto files = all_las_files();
  ASSERT_GE(files.size(), 30u);
  zavo::test::TempDir dir;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    auto reader = LasReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    const LasHeader header = reader->header();
    auto all = test::read_all(*reader);
    // A file listed in kTruncated must give its listed number of points and then exactly one error
    // item naming the last record, 719 of 719; every other file must give all the points its
    // header announces, with no error.
    auto truncated = kTruncated.find(path.filename().string());
    if (truncated != kTruncated.end()) {
      EXPECT_EQ(all.points.size(), truncated->second);
      ASSERT_EQ(all.errors.size(), 1u);
      EXPECT_NE(all.errors[0].find("point record 719 of 719"), std::string::npos) << all.errors[0];
    } else {
      EXPECT_EQ(all.points.size(), header.number_of_points);
      EXPECT_TRUE(all.errors.empty()) << all.errors.front();
    }

    auto out = dir / path.filename().string();
    auto writer = LasWriter::create(out, header);
    ASSERT_TRUE(writer) << writer.error().message;
    for (const auto& p : all.points) ASSERT_TRUE(writer->write(p));
    ASSERT_TRUE(writer->close());

    // Only as many records as were read are compared, so for the truncated file the 6-byte tail of
    // record 719 in the source is left out of the comparison.
    auto expected = test::record_block(path, all.points.size());
    auto actual = test::record_block(out, all.points.size());
    ASSERT_EQ(actual.record_length, expected.record_length);
    EXPECT_TRUE(actual.bytes == expected.bytes);

    auto again = LasReader::open(out);
    ASSERT_TRUE(again) << again.error().message;
    const LasHeader& h2 = again->header();
    // Compared against the points written, not the source header: for the truncated file the
    // source announces 719 while the rewrite holds 718.
    EXPECT_EQ(h2.number_of_points, all.points.size());
    EXPECT_EQ(h2.vlrs, header.vlrs);
    EXPECT_EQ(h2.vlr_padding, header.vlr_padding);
    EXPECT_EQ(h2.padding, header.padding);
    EXPECT_EQ(h2.point_format, header.point_format);
    EXPECT_EQ(h2.transforms, header.transforms);
    EXPECT_EQ(h2.version, header.version);
  }
}

// The legacy-to-extended mapping of every attribute, pinned by files another LAS tool converted from
// the same source: format 3 records rewritten as formats 6, 7 and 8 must match record for record.
TEST(LasFiles, LegacyRecordsConvertToExtendedFormatsAsEstablished) {
  // The source holds format 3 records; it must read cleanly with exactly 110,000 points, the count
  // each reference file is compared against.
  auto source = LasReader::open(testdata("lazperf/autzen_trim.las"));
  ASSERT_TRUE(source) << source.error().message;
  auto all = test::read_all(*source);
  ASSERT_TRUE(all.errors.empty());
  ASSERT_EQ(all.points.size(), 110000u);
  zavo::test::TempDir dir;
  for (std::uint8_t format : {6, 7, 8}) {
    SCOPED_TRACE(int(format));
    // The header is copied afresh for each target format, so one pass's change does not carry into
    // the next; the version is raised to 1.4 because formats 6 to 8 need it.
    LasHeader header = source->header();
    header.version = {1, 4};
    header.point_format = *PointFormat::from_number(format);
    auto out = dir / ("autzen_" + std::to_string(format) + ".las");
    auto writer = LasWriter::create(out, header);
    ASSERT_TRUE(writer) << writer.error().message;
    for (const auto& p : all.points) ASSERT_TRUE(writer->write(p));
    ASSERT_TRUE(writer->close());

    const std::string reference = "laszip/autzen14_" + std::to_string(format) + ".las";
    auto expected = test::record_block(testdata(reference), 110000);
    auto actual = test::record_block(out, 110000);
    ASSERT_EQ(actual.record_length, expected.record_length);
    ASSERT_EQ(actual.count(), 110000u);
    // Records are compared one at a time so a failure names the first differing record index
    // rather than one mismatch over the whole block.
    for (std::size_t i = 0; i < actual.count(); ++i) {
      auto a = actual.record(i);
      auto e = expected.record(i);
      ASSERT_TRUE(std::ranges::equal(a, e)) << "record " << i;
    }

    // The written header counts what it holds.
    auto check = LasReader::open(out);
    ASSERT_TRUE(check);
    auto ref = LasReader::open(testdata(reference));
    ASSERT_TRUE(ref);
    EXPECT_EQ(check->header().number_of_points, ref->header().number_of_points);
    EXPECT_EQ(check->header().number_of_points_by_return, ref->header().number_of_points_by_return);
    EXPECT_EQ(check->header().bounds, ref->header().bounds);
  }
}

}  // namespace
}  // namespace zavo::las
