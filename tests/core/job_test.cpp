/*
 * Pins down what the rest of the program may rely on in a job: the default options, how a
 * cancellation is recognised, and which status fields each publish call touches. The publish
 * functions write through a sender into a shared JobStatus, and the receiver's changed() returns
 * the whole status, not just the difference. Fields that a call does not name must therefore keep
 * what earlier calls put there.
 */
#include "core/job.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kolv::core {

TEST(JobContract, DefaultEngineOptions) {
  EngineOptions o = default_engine_options();
  // Only the length is compared, so an edit to the user agent that changes its length has to be
  // repeated here.
  EXPECT_EQ(o.user_agent.size(), 107u);
  EXPECT_EQ(o.min_segment_size, 1'048'576u);
  EXPECT_EQ(o.connections, 8u);
  EXPECT_EQ(o.retries, 10u);
  EXPECT_TRUE(o.convert_to_mp4);
  EXPECT_EQ(o.quality, QualityChoice::best());
  EXPECT_FALSE(o.speed_limit);
}

TEST(JobContract, CancelledIsKnownByKindNotText) {
  // Two layers of context change the message but must not hide the kind, since callers higher up
  // still have to tell a cancellation from a failure.
  Error wrapped = Cancelled().context("range worker").context("download failed");
  EXPECT_TRUE(is_cancelled_error(wrapped));
  // An ordinary error with the very same text is not a cancellation, so matching on the message
  // would be wrong.
  EXPECT_FALSE(is_cancelled_error(Error(kCancelledText)));
  EXPECT_EQ(std::string(kCancelledText).size(), 63u);
}

TEST(JobContract, PublishChangesOnlyNamedFields) {
  auto [tx, rx] = make_job_status_channel();
  publish_http_start(tx, "a.bin", 100);
  publish_http_progress(tx, {{"default", 10}}, 10, 5.0, 2, {{0, 100, 10}});
  // Two publishes came before this one read, and it sees both: the stage and name from the start
  // call, the byte count and segments from the progress call.
  auto s = rx.changed();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stage, JobStage::Downloading);
  EXPECT_EQ(s->file_name, "a.bin");
  EXPECT_EQ(s->downloaded, 10u);
  EXPECT_EQ(s->segments.size(), 1u);
  // A selection of empty files is 0 bytes, exactly.
  publish_torrent_progress(tx, 0, 0, 0.0, 0, 0, std::nullopt);
  s = rx.changed();
  // A size of 0 is a known size and must not be taken for an unknown one, which is an empty
  // optional.
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(s->file_name, "a.bin");
  publish_stage_done(tx, 3);
  EXPECT_EQ(rx.changed()->parts_done, 3u);
  EXPECT_STREQ(job_stage_name(JobStage::Converting), "Converting");
}

// Each operation, applied to a status whose every field holds a non-initial value, must change
// exactly its named fields.
TEST(JobContract, EachPublishChangesExactlyItsFields) {
  // Each case below also publishes values that differ from these, so a call that does nothing
  // fails just as one that touches too much does.
  JobStatus base;
  base.stage = JobStage::Merging;
  base.file_name = "old.bin";
  base.size = 500;
  base.downloaded = 50;
  base.speed = 9.5;
  base.connections = 7;
  base.parts_done = 2;
  base.parts_total = 6;
  base.segments = {{0, 10, 3}};
  base.networks = {{"old", 1}};
  base.note = "old_note";

  using Networks = std::vector<std::pair<std::string, std::uint64_t>>;
  // Each case pairs the real call with a hand-written edit of the same status. A publish function
  // that gains or loses a field needs its edit changed as well.
  struct Case {
    const char* name;
    std::function<void(JobStatusSender&)> publish;
    std::function<void(JobStatus&)> expected_change;
  } cases[] = {
      {"stage_probing", [](auto& tx) { publish_stage_probing(tx); },
       [](auto& s) { s.stage = JobStage::Probing; }},
      {"stage_converting", [](auto& tx) { publish_stage_converting(tx); },
       [](auto& s) { s.stage = JobStage::Converting; }},
      {"stage_done", [](auto& tx) { publish_stage_done(tx, 4); },
       [](auto& s) {
         s.stage = JobStage::Done;
         s.parts_done = 4;
       }},
      {"stage_only", [](auto& tx) { publish_stage_only(tx, JobStage::Done); },
       [](auto& s) { s.stage = JobStage::Done; }},
      {"http_start", [](auto& tx) { publish_http_start(tx, "a.bin", std::nullopt); },
       [](auto& s) {
         // The unknown size has to erase the old 500, or progress would be measured against the
         // previous file.
         s.file_name = "a.bin";
         s.size.reset();
         s.stage = JobStage::Downloading;
       }},
      {"single_stream_start", [](auto& tx) { publish_single_stream_start(tx, 77); },
       [](auto& s) {
         // The caller passes only the size; the single connection is set by the function itself.
         s.size = 77;
         s.connections = 1;
       }},
      {"http_progress", [](auto& tx) { publish_http_progress(tx, Networks{{"default", 5}}, 60, 1.5, 3, {}); },
       [](auto& s) {
         s.networks = Networks{{"default", 5}};
         s.downloaded = 60;
         s.speed = 1.5;
         s.connections = 3;
         // An empty list replaces the old segments; it does not mean "leave them as they are".
         s.segments.clear();
       }},
      {"network_usage", [](auto& tx) { publish_network_usage(tx, Networks{{"127.0.0.2", 8}}); },
       [](auto& s) { s.networks = Networks{{"127.0.0.2", 8}}; }},
      {"downloaded", [](auto& tx) { publish_downloaded(tx, 500); }, [](auto& s) { s.downloaded = 500; }},
      {"hls_parts", [](auto& tx) { publish_hls_parts(tx, Networks{}); }, [](auto& s) { s.networks.clear(); }},
      {"clear_note", [](auto& tx) { clear_job_note(tx); }, [](auto& s) { s.note.reset(); }},
      {"torrent_probing", [](auto& tx) { publish_torrent_probing(tx, "t"); },
       [](auto& s) {
         s.stage = JobStage::Probing;
         s.file_name = "t";
       }},
      {"torrent_start", [](auto& tx) { publish_torrent_start(tx, "t", 900, 3); },
       [](auto& s) {
         s.file_name = "t";
         s.size = 900;
         s.parts_total = 3;
         s.stage = JobStage::Downloading;
       }},
      {"torrent_progress", [](auto& tx) { publish_torrent_progress(tx, 10, 0, 2.0, 4, 1, std::nullopt); },
       [](auto& s) {
         // The size is stored as given, even though 0 is below the 10 bytes downloaded.
         s.downloaded = 10;
         s.size = 0;
         s.speed = 2.0;
         s.connections = 4;
         s.parts_done = 1;
         // Passing no note clears the old one, so a "no_peers" note goes away with the next
         // progress that carries none.
         s.note.reset();
       }},
      {"no_peers", [](auto& tx) { publish_no_peers_note(tx); }, [](auto& s) { s.note = "no_peers"; }},
      {"waiting_same_torrent", [](auto& tx) { publish_waiting_same_torrent_note(tx); },
       [](auto& s) { s.note = "waiting_same_torrent"; }},
      {"installing_tools", [](auto& tx) { publish_installing_tools_note(tx); },
       [](auto& s) { s.note = "installing_tools"; }},
  };
  // The comparison lists the same fields that the base status fills in. A field added to JobStatus
  // must be added in both places, or a call that changes it by mistake would pass unnoticed.
  auto same = [](const JobStatus& a, const JobStatus& b) {
    return a.stage == b.stage && a.file_name == b.file_name && a.size == b.size && a.downloaded == b.downloaded &&
           a.speed == b.speed && a.connections == b.connections && a.parts_done == b.parts_done &&
           a.parts_total == b.parts_total && a.segments == b.segments && a.networks == b.networks &&
           a.note == b.note;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel per case starts from the untouched base, so no case sees what an earlier one
    // published.
    auto [tx, rx] = make_watch(base);
    c.publish(tx);
    // The expected status is a full copy with the edit applied, which is how unnamed fields are
    // checked too.
    JobStatus want = base;
    c.expected_change(want);
    auto got = rx.changed();
    ASSERT_TRUE(got);
    EXPECT_TRUE(same(*got, want));
  }
}

}  // namespace kolv::core
