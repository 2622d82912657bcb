// The pole phase on its own.
#include <gtest/gtest.h>

#include <random>

#include "classify/poles.hpp"
#include "classify/progress.hpp"
#include "convert/commands.hpp"
#include "scene.hpp"
#include "support/test_support.hpp"

namespace zavo::classify {
namespace {

using namespace testing;

TEST(PolePhase, ACancelWhileThePolesQueriesArePlannedEndsThePhaseBeforeAnyPole) {
  test::TempDir dir;
  write_scene_las(make_scene(), dir / "scene.las");
  const fs::path copc = dir / "scene.copc.laz";
  auto converted = convert::convert_file(events::AppHandle(), (dir / "scene.las").string(), copc.string(),
                                         convert::CrsOptions{32615, {}, {}});
  ASSERT_TRUE(converted) << converted.error();
  las::LasHeader header;
  read_all(copc, &header);

  // 20,000 poles spread over the scene and 20,000 more on one spot.
  std::mt19937 random(41);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Polyline> poles;
  for (int i = 0; i < 20000; ++i) {
    const double x = 500000 + unit(random) * 40, y = 4649776 + unit(random) * 20;
    poles.push_back({{x, y, 249}, {x, y, 261}});
  }
  poles.insert(poles.end(), 20000, Polyline{{500010, 4649786, 250}, {500010, 4649786, 260.5}});

  // The phase's first step is to open a reader and plan every pole's query with it: the cancel comes then.
  const std::string key = (dir / "cancelled while planning").string();
  auto open = [&] {
    classification_cancel_flags().set(key, true);
    return copc::CopcReader::open(copc);
  };
  auto sink = std::make_shared<events::RecordingSink>();
  auto keys = classify_poles(open, copc, poles, ClassifyDistances{}, header.transforms, key, events::AppHandle(sink));
  classification_cancel_flags().remove(key);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().cancelled());
  EXPECT_EQ(keys.error().message, "Classification cancelled");
  EXPECT_TRUE(sink->diagnostics().empty());
}

}  // namespace
}  // namespace zavo::classify
