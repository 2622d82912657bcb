// The classification commands around their job: flags, answers, a job that ends abnormally.
#include <gtest/gtest.h>

#include <stdexcept>

#include "classify/commands.hpp"
#include "classify/stream.hpp"

namespace zavo::classify {
namespace {

TEST(ClassificationCommands, AnswersAndTheCancelFlagsEntry) {
  auto sink = std::make_shared<events::RecordingSink>();
  events::AppHandle app(sink);
  ClassifyInput input;
  input.input_path = "commands-test.copc.laz";
  const std::string& key = input.input_path;

  // A cancel sent before the command starts is lost: the command sets the entry to false.
  ASSERT_TRUE(cancel_classification(key));
  bool seen_cancel = true;
  auto ok = detail::classify_from_model_with(
      [&](const events::AppHandle&, const ClassifyInput& in, const std::string& cancel_key) -> base::JobResult<std::string> {
        seen_cancel = is_classification_cancelled(cancel_key);
        EXPECT_EQ(cancel_key, in.input_path);
        return std::string("out.copc.laz");
      },
      app, input);
  EXPECT_EQ(ok->dump(), R"("out.copc.laz")");
  EXPECT_FALSE(seen_cancel);
  EXPECT_TRUE(sink->events().empty());  // the command itself sends nothing

  // A failure answers the job's message and removes the entry.
  auto failed = detail::classify_from_model_with(
      [&](const events::AppHandle&, const ClassifyInput&, const std::string& cancel_key) {
        classification_cancel_flags().set(cancel_key, true);
        return base::JobResult<std::string>(base::job_cancelled("Classification cancelled"));
      },
      app, input);
  EXPECT_EQ(failed.error(), "Classification cancelled");
  EXPECT_FALSE(is_classification_cancelled(key));

  // A job that ends abnormally: "Classification thread panicked", and the entry stays as it was.
  auto panicked = detail::classify_from_model_with(
      [&](const events::AppHandle&, const ClassifyInput&, const std::string& cancel_key) -> base::JobResult<std::string> {
        classification_cancel_flags().set(cancel_key, true);
        throw std::runtime_error("boom");
      },
      app, input);
  EXPECT_EQ(panicked.error(), "Classification thread panicked");
  EXPECT_TRUE(is_classification_cancelled(key));
  classification_cancel_flags().remove(key);

  // An unusable map: the cancel command says so; the job runs without an entry.
  events::CancelFlagMap broken;
  broken.poison();
  EXPECT_EQ(cancel_classification(key, broken).error(), "Failed to set cancel flag");
  EXPECT_EQ(cancel_classification("other.copc.laz")->dump(), "null");
  EXPECT_TRUE(is_classification_cancelled("other.copc.laz"));
  classification_cancel_flags().remove("other.copc.laz");
}

TEST(ClassificationProgress, PayloadMembersInOrder) {
  EXPECT_EQ((ClassificationProgress{"a.copc.laz", 25, "classifying", std::nullopt}).to_json().dump(),
            R"({"file":"a.copc.laz","percent":25,"status":"classifying","message":null})");
  EXPECT_EQ(streaming_percent(5'000'000, 10'000'000), 60u);
  EXPECT_EQ(streaming_percent(10, 10), 95u);
  EXPECT_EQ(streaming_percent(1'000'000'000, 1), 95u);  // more points than the header announced
}

}  // namespace
}  // namespace zavo::classify
