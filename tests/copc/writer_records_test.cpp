/*
 * Unit-tests the in-memory helpers the COPC writer relies on before any point is written.
 * fix_vert_datum_wkt patches WKT bytes, and select_records sorts an input header's VLRs and EVLRs
 * into those the output keeps. has_copc_extension judges output names, and derive_output_header
 * maps an input LAS header to the output header together with its LAZ item VLR. Each test builds
 * its input in memory and compares against literal expected values, with bytes and text converting
 * between std::string and byte vectors so that WKT can be written as string literals.
 */
#include <gtest/gtest.h>

#include "copc/writer.hpp"
#include "fixtures.hpp"

namespace zavo::copc {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

TEST(FixVertDatumWkt, InsertsTheDatumTypeOnlyWhereMissing) {
  struct Case {
    std::string in;
    std::string out;
  };
  // These are two NUL bytes; a literal containing \0 would stop at the first one, so the length is
  // given explicitly.
  const std::string nul("\0\0", 2);
  const Case cases[] = {
      // Name and AUTHORITY only: the type goes right after the name's quote and comma.
      {"VERT_CS[\"h\",VERT_DATUM[\"NAVD88\",AUTHORITY[\"EPSG\",\"5103\"]]]",
       "VERT_CS[\"h\",VERT_DATUM[\"NAVD88\",2005,AUTHORITY[\"EPSG\",\"5103\"]]]"},
      // Type present after white space: unchanged.
      {"VERT_DATUM[\"NAVD88\", \t2005,AUTHORITY[\"EPSG\",\"5103\"]]",
       "VERT_DATUM[\"NAVD88\", \t2005,AUTHORITY[\"EPSG\",\"5103\"]]"},
      // Non-ASCII white space is skipped too.
      {"VERT_DATUM[\"a\",\u3000"
       "2005]",
       "VERT_DATUM[\"a\",\u3000"
       "2005]"},
      // The rest keeps its white space; trailing NULs go once the text is fixed.
      {"VERT_DATUM[\"a\", AUTHORITY]" + nul, "VERT_DATUM[\"a\",2005, AUTHORITY]"},
      // Nothing after the comma.
      {"VERT_DATUM[\"a\",", "VERT_DATUM[\"a\",2005,"},
      // No VERT_DATUM: unchanged, NULs kept.
      {"GEOGCS[\"x\",1]" + nul, "GEOGCS[\"x\",1]" + nul},
      // No quote-comma after the clause: unchanged.
      {"VERT_DATUM[\"a\"]", "VERT_DATUM[\"a\"]"},
      // Not UTF-8: unchanged.
      {"VERT_DATUM[\"\xff\",A]", "VERT_DATUM[\"\xff\",A]"},
  };
  // The input is streamed on failure so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(text(fix_vert_datum_wkt(bytes(c.in))), c.out) << c.in;
}

TEST(SelectRecords, DropsCopcWaveformLazAndGeotiffRecords) {
  las::LasHeader h;
  // Every record gets description "d" and two data bytes, so only the user id and record id tell
  // the records apart.
  auto vlr = [](std::string user, std::uint16_t id) { return las::Vlr{std::move(user), id, "d", {1, 2}}; };
  // In this list COPC 1, copc 1000, LASF_Spec 100, 354 and 65535, the laszip record and
  // LASF_Projection 34735 and 34737 are dropped. Their neighbours LASF_Spec 99 and 355, copc 2 and
  // LASF_Projection 34738 stay.
  h.vlrs = {vlr("COPC", 1),
            vlr("copc", 1000),
            vlr("copc", 2),
            vlr("LASF_Spec", 99),
            vlr("LASF_Spec", 100),
            vlr("LASF_Spec", 354),
            vlr("LASF_Spec", 355),
            vlr("LASF_Spec", 65535),
            vlr("laszip encoded", 22204),
            vlr("LASF_Projection", 34735),
            vlr("LASF_Projection", 34737),
            vlr("LASF_Projection", 34738),
            vlr("lasf_projection", 2112),
            vlr("other", 7)};
  const std::string wkt = "VERT_DATUM[\"v\",A]";
  // Of the EVLRs, LASF_Spec 65535 is dropped, the LASF_Projection 2112 WKT moves to the VLRs, and
  // "big" is left as the sole EVLR.
  h.evlrs = {vlr("LASF_Spec", 65535), las::Vlr{"LASF_Projection", 2112, "e", bytes(wkt)}, vlr("big", 9)};
  const SelectedRecords s = select_records(h);
  std::vector<std::pair<std::string, std::uint16_t>> ids;
  for (const auto& r : s.vlrs) ids.emplace_back(r.user_id, r.record_id);
  // Kept VLRs stay in input order. The lower-case lasf_projection 2112 stays an ordinary record in
  // its place, while the EVLR's WKT is appended after all of them.
  const std::vector<std::pair<std::string, std::uint16_t>> expected = {{"copc", 2},
                                                                       {"LASF_Spec", 99},
                                                                       {"LASF_Spec", 355},
                                                                       {"LASF_Projection", 34738},
                                                                       {"lasf_projection", 2112},
                                                                       {"other", 7},
                                                                       {"LASF_Projection", 2112}};
  EXPECT_EQ(ids, expected);
  // The WKT from the EVLRs becomes the last VLR, fixed, description kept.
  EXPECT_EQ(text(s.vlrs.back().data), "VERT_DATUM[\"v\",2005,A]");
  EXPECT_EQ(s.vlrs.back().description, "e");
  ASSERT_EQ(s.evlrs.size(), 1u);
  EXPECT_EQ(s.evlrs[0].user_id, "big");
  // found_wkt is set even though no VLR held WKT, because the WKT that came from the EVLRs counts.
  EXPECT_TRUE(s.found_wkt);
}

// The match ignores case and needs a non-empty stem, so bare copc.laz and .copc.laz fail, and so
// does a trailing slash.
TEST(CopcExtension, NeedsANameBeforeCopcLaz) {
  for (const char* ok : {"out.copc.laz", "OUT.COPC.LAZ", "a.b.copc.laz", "/tmp/x/y.Copc.Laz"})
    EXPECT_TRUE(has_copc_extension(ok)) << ok;
  for (const char* bad : {"out.laz", "out.copc", "copc.laz", ".copc.laz", "out.copc.las", "out.copc.laz/"})
    EXPECT_FALSE(has_copc_extension(bad)) << bad;
}

// The header is built through RawHeader with unit bounds and an impossible creation date (day 366
// of 2023). Callers set version 1.4 themselves for formats 6 and up.
las::LasHeader legacy_header(std::uint8_t format, std::uint16_t length, std::uint16_t encoding) {
  las::RawHeader raw;
  raw.point_data_record_format = format;
  raw.point_data_record_length = length;
  raw.global_encoding = encoding;
  raw.file_creation_day_of_year = 366;
  raw.file_creation_year = 2023;
  raw.min_x = 0, raw.max_x = 1, raw.min_y = 0, raw.max_y = 1, raw.min_z = 0, raw.max_z = 1;
  return *las::LasHeader::from_raw(raw);
}

TEST(DeriveOutputHeader, MapsFormatsAndEncoding) {
  struct Case {
    std::uint8_t format;
    std::uint16_t length;
    std::uint8_t out_format;
    std::uint16_t out_length;
    std::vector<std::uint16_t> item_types;
    std::vector<std::uint16_t> item_sizes;
  };
  // Formats 1 and 3 become 6 and 7, while 6, 7 and 8 stay. Bytes past the base length carry over
  // as a last item: format 3 at 37 bytes becomes 7 at 39, three more than format 7's plain 36, so
  // the item sizes are 30, 6 and 3.
  const Case cases[] = {
      {1, 28, 6, 30, {10}, {30}},        {3, 37, 7, 39, {10, 11, 14}, {30, 6, 3}},
      {6, 30, 6, 30, {10}, {30}},        {7, 36, 7, 36, {10, 11}, {30, 6}},
      {8, 38, 8, 38, {10, 12}, {30, 8}}, {8, 40, 8, 40, {10, 12, 14}, {30, 8, 2}},
  };
  for (const auto& c : cases) {
    auto in = legacy_header(c.format, c.length, 0);
    if (c.format >= 6) in.version = {1, 4};
    auto out = derive_output_header(in);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->version, (las::Version{1, 4}));
    EXPECT_TRUE(out->point_format.is_compressed);
    EXPECT_EQ(*out->point_format.to_number(), c.out_format);
    EXPECT_EQ(out->point_format.len(), c.out_length);
    auto raw = out->to_raw();
    ASSERT_TRUE(raw);
    // The raw format number carries the compressed flag as 0x80 on top of the format number.
    EXPECT_EQ(raw->point_data_record_format, c.out_format | 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->generating_software.data())), "COPC-vq v0.5.0");
    EXPECT_EQ(raw->file_creation_day_of_year, 0);  // 2023 has no day 366
    auto vlr = laz_vlr_for_format(out->point_format);
    ASSERT_TRUE(vlr);
    EXPECT_EQ(vlr->compressor, 3);
    EXPECT_EQ(vlr->chunk_size, 0xFFFFFFFFu);
    std::vector<std::uint16_t> types, sizes;
    for (const auto& item : vlr->items) types.push_back(item.type), sizes.push_back(item.size);
    EXPECT_EQ(types, c.item_types);
    EXPECT_EQ(sizes, c.item_sizes);
    // The item sizes must add up to the output record length, e.g. 30 + 8 + 2 = 40 in the last
    // case.
    EXPECT_EQ(vlr->record_size(), c.out_length);
  }
  // In all three cases bits 1 and 8 of the input survive and 16 is set: 1 gives 17, 6 (bits 2 and
  // 4) gives 16, and 0xFFFF gives 16 + 8 + 1 = 25.
  EXPECT_EQ(derive_output_header(legacy_header(1, 28, 1))->global_encoding, 17);
  EXPECT_EQ(derive_output_header(legacy_header(1, 28, 6))->global_encoding, 16);
  EXPECT_EQ(derive_output_header(legacy_header(1, 28, 0xFFFF))->global_encoding, 0b11001);
}

TEST(DeriveOutputHeader, RefusesFormatsWithoutAnExtendedTwin) {
  for (std::uint8_t f : {0, 2}) {
    // Lengths 20 and 26 are passed so the header itself builds. The refusal then reuses the LAS
    // layer's invalid-format error, matching both its kind and its message.
    auto out = derive_output_header(legacy_header(f, f == 0 ? 20 : 26, 0));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, CopcErrorKind::LasError);
    EXPECT_EQ(out.error().message, las::invalid_point_format_error(f).message);
  }
}

}  // namespace
}  // namespace zavo::copc
