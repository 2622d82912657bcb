// The shuffle hands out every record exactly once, whether its buffer is in memory or, for records that
// would take too much memory, in a temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/record_shuffle.hpp"

namespace zavo::base {
namespace {

// Records are 3000 bytes long. The first 8 bytes hold the record's index and the rest a pattern
// derived from it, so a torn or mixed-up record fails the byte check. kMemoryBudget keeps the
// buffer in memory and 0 forces the file. Target 100 is tried with 1000 records, with 40, and with
// none.
TEST(RecordShuffle, EveryRecordLeavesOnceFromMemoryOrFromTheFile) {
  constexpr std::size_t kLen = 3000;
  struct Case {
    std::size_t target, records, budget;
    bool in_file;
  };
  for (const Case c : {Case{100, 1000, RecordShuffle::kMemoryBudget, false}, Case{100, 1000, 0, true},
                       Case{100, 40, 0, true}, Case{100, 0, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.records << " records, budget " << c.budget);
    RecordShuffle shuffle(c.target, kLen, c.budget);
    EXPECT_EQ(shuffle.in_file(), c.in_file);
    std::size_t pulled = 0;
    auto pull = [&](std::uint8_t* into) {
      // Returning false tells the shuffle that the input is exhausted.
      if (pulled == c.records) return false;
      for (std::size_t i = 0; i < kLen; ++i) into[i] = static_cast<std::uint8_t>(pulled * 7 + i * (pulled % 13));
      std::memcpy(into, &pulled, sizeof pulled);
      ++pulled;
      return true;
    };
    std::vector<std::uint8_t> out(kLen);
    std::vector<std::size_t> seen;
    while (shuffle.next(pull, out.data())) {
      std::size_t id = 0;
      std::memcpy(&id, out.data(), sizeof id);
      ASSERT_LT(id, c.records);
      for (std::size_t i = sizeof id; i < kLen; ++i)
        ASSERT_EQ(out[i], static_cast<std::uint8_t>(id * 7 + i * (id % 13))) << "record " << id << " byte " << i;
      seen.push_back(id);
    }
    // Sorted and compared with 0..n-1, this proves each record came out exactly once.
    std::sort(seen.begin(), seen.end());
    std::vector<std::size_t> all(c.records);
    for (std::size_t i = 0; i < c.records; ++i) all[i] = i;
    EXPECT_EQ(seen, all);
    // After the end, next keeps returning false.
    EXPECT_FALSE(shuffle.next(pull, out.data()));
  }
}

}  // namespace
}  // namespace zavo::base
