// Stand-in until the LAZ codec is linked: every LAZ entry point reports that compression is missing.
#include "las/detail/record_stream.hpp"

namespace zavo::las::detail {

namespace {
constexpr const char* kNoLaz = "LAZ compression is not available in this build";
}

Result<std::unique_ptr<RecordSource>> make_laz_source(io::FileReader, const LasHeader&, std::uint64_t) {
  return fail(kNoLaz);
}

Result<std::unique_ptr<RecordSink>> make_laz_sink(io::FileWriter&, const LasHeader&) { return fail(kNoLaz); }

Result<Vlr> laz_vlr_for(const LasHeader&) { return fail(kNoLaz); }

}  // namespace zavo::las::detail
