#include "core/job.hpp"

#include <gtest/gtest.h>

namespace kolv::core {

TEST(JobContract, DefaultEngineOptions) {
  EngineOptions o = default_engine_options();
  EXPECT_EQ(o.user_agent.size(), 107u);
  EXPECT_EQ(o.min_segment_size, 1'048'576u);
  EXPECT_EQ(o.connections, 8u);
  EXPECT_EQ(o.retries, 10u);
  EXPECT_TRUE(o.convert_to_mp4);
  EXPECT_EQ(o.quality, QualityChoice::best());
  EXPECT_FALSE(o.speed_limit);
}

TEST(JobContract, CancelledIsKnownByKindNotText) {
  Error wrapped = Cancelled().context("range worker").context("download failed");
  EXPECT_TRUE(is_cancelled_error(wrapped));
  EXPECT_FALSE(is_cancelled_error(Error(kCancelledText)));
  EXPECT_EQ(std::string(kCancelledText).size(), 63u);
}

TEST(JobContract, PublishChangesOnlyNamedFields) {
  auto [tx, rx] = make_job_status_channel();
  publish_http_start(tx, "a.bin", 100);
  publish_http_progress(tx, {{"default", 10}}, 10, 5.0, 2, {{0, 100, 10}});
  auto s = rx.changed();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stage, JobStage::Downloading);
  EXPECT_EQ(s->file_name, "a.bin");
  EXPECT_EQ(s->downloaded, 10u);
  EXPECT_EQ(s->segments.size(), 1u);
  publish_torrent_progress(tx, 0, 0, 0.0, 0, 0, std::nullopt);
  s = rx.changed();
  EXPECT_EQ(s->size, 1u);
  EXPECT_EQ(s->file_name, "a.bin");
  publish_stage_done(tx, 3);
  EXPECT_EQ(rx.changed()->parts_done, 3u);
  EXPECT_STREQ(job_stage_name(JobStage::Converting), "Converting");
}

}  // namespace kolv::core
