// The engine's disk access as libtorrent's session drives it, without a session: a download's
// claim and folder hold, the disk access made on its own network thread (an io_context this test
// runs), and its jobs given one by one. Every job is answered exactly once, on the network thread,
// also when its storage is gone or the disk access stops; what is written is read back; a write
// the disk refuses names the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <fmt/core.h>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/disk_errors.hpp"
#include "core/torrent/disk_io.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/held_folder.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPiece = 16 * 1024;

// A v1 torrent of `count` files of one piece each, claimed in `where` and held, and the disk access
// with the torrent's storage in it.
class Rig {
 public:
  Rig(const fs::path& seed, const fs::path& where, int count) {
    std::vector<test::SwarmFile> files;
    for (int i = 0; i < count; ++i) files.emplace_back(fmt::format("f{:02}.bin", i), kPiece);
    made_ = test::make_torrent(seed, "rig", files, true, kPiece);
    ti_ = std::make_shared<lt::torrent_info>(
        lt::span<char const>(made_.bytes.data(), static_cast<std::ptrdiff_t>(made_.bytes.size())), lt::from_span);
    std::vector<std::pair<std::uint64_t, std::string>> paths;
    std::set<std::uint64_t> chosen;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
    mapped_ = ti_->files();
    for (int i = 0; i < count; ++i) {
      paths.emplace_back(i, fmt::format("f{:02}.bin", i));
      chosen.insert(static_cast<std::uint64_t>(i));
      sizes.emplace_back(i, kPiece);
      mapped_.rename_file(lt::file_index_t(i), paths.back().second);
    }
    fs::create_directories(where);
    auto claim =
        claim_torrent_entry(*owned_, test::download_folder_at(*owned_, where), "rig", true, made_.bytes, paths, chosen);
    if (!claim) throw std::runtime_error(chain_text(claim.error()));
    claim_ = *claim;
    if (auto sized = size_claimed_files(*owned_, claim_, sizes); !sized) throw std::runtime_error("not sized");
    auto hold = hold_torrent_folder(claim_, made_.bytes);
    if (!hold) throw std::runtime_error(chain_text(hold.error()));
    hold_ = std::move(*hold);
    io_ = make_torrent_disk_io(ioc_, pack_, counters_);
    save_path_ = claim_.save_path.string();
    prio_.resize(static_cast<std::size_t>(count), lt::default_priority);
    const lt::storage_params p(ti_->files(), &mapped_, save_path_, lt::storage_mode_sparse, prio_,
                               ti_->info_hashes().get_best());
    holder_ = io_->new_torrent(p, ti_);
    index_ = static_cast<lt::storage_index_t>(holder_);
  }
  ~Rig() {
    holder_.reset();
    io_->abort(true);
    ioc_.poll();
  }

  lt::disk_interface& io() { return *io_; }
  lt::storage_index_t index() const { return index_; }
  const fs::path& folder() const { return claim_.save_path; }
  void drop_storage() { holder_.reset(); }

  // Runs the network thread until `done` holds; the thread that answers every job.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ioc_.run_for(5ms);
      if (ioc_.stopped()) ioc_.restart();
    }
    return true;
  }
  // Runs it a little longer: answers that should not come have time to.
  void settle() {
    ioc_.run_for(200ms);
    if (ioc_.stopped()) ioc_.restart();
  }
  bool on_network_thread() const { return std::this_thread::get_id() == network_; }

 private:
  std::shared_ptr<OwnedFiles> owned_ = OwnedFiles::transient();
  test::MadeTorrent made_;
  std::shared_ptr<lt::torrent_info> ti_;
  lt::file_storage mapped_;
  TorrentClaim claim_;
  std::unique_ptr<TorrentFolderHold> hold_;
  lt::io_context ioc_;
  lt::settings_pack pack_;
  lt::counters counters_;
  std::unique_ptr<lt::disk_interface> io_;
  std::string save_path_;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio_;
  lt::storage_holder holder_;
  lt::storage_index_t index_{0};
  std::thread::id network_ = std::this_thread::get_id();
};

// How often each job was answered, by the job's number, and with what error.
struct Answers {
  std::map<int, int> times;
  std::map<int, lt::error_code> errors;
  std::map<int, lt::file_index_t> files;
  bool off_thread = false;
  void note(int job, const lt::storage_error& e, bool on_network_thread) {
    ++times[job];
    errors[job] = e.ec;
    files[job] = e.file();
    off_thread = off_thread || !on_network_thread;
  }
  bool all(int n) const { return static_cast<int>(times.size()) >= n; }
};

void write_block(Rig& rig, Answers& answers, int job, int piece, const std::string& bytes) {
  rig.io().async_write(
      rig.index(), lt::peer_request{lt::piece_index_t(piece), 0, static_cast<int>(bytes.size())}, bytes.data(), nullptr,
      [&answers, &rig, job](const lt::storage_error& e) { answers.note(job, e, rig.on_network_thread()); });
  rig.io().submit_jobs();
}

void hash_piece(Rig& rig, Answers& answers, int job, int piece) {
  rig.io().async_hash(rig.index(), lt::piece_index_t(piece), {}, lt::disk_interface::v1_hash,
                      [&answers, &rig, job](lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error& e) {
                        answers.note(job, e, rig.on_network_thread());
                      });
  rig.io().submit_jobs();
}

std::string block_of(char c) { return std::string(kPiece, c); }

class TorrentDiskQueue : public ::testing::Test {
 protected:
  test::TempDir dir_{"kolv-torrent-disk-queue"};
};

TEST_F(TorrentDiskQueue, AReadAfterAWriteSeesTheWrite) {
  Rig rig(dir_.path() / "seed", dir_.path() / "dl", 2);
  Answers answers;
  write_block(rig, answers, 0, 1, block_of('w'));
  std::string got;
  rig.io().async_read(rig.index(), lt::peer_request{lt::piece_index_t(1), 0, kPiece},
                      [&](lt::disk_buffer_holder b, const lt::storage_error& e) {
                        answers.note(1, e, rig.on_network_thread());
                        if (b) got.assign(b.data(), static_cast<std::size_t>(b.size()));
                      });
  rig.io().submit_jobs();
  ASSERT_TRUE(rig.run_until([&] { return answers.all(2); }));
  EXPECT_FALSE(answers.errors[0]) << answers.errors[0].message();
  EXPECT_FALSE(answers.errors[1]) << answers.errors[1].message();
  EXPECT_TRUE(got == block_of('w'));
  EXPECT_TRUE(test::read_all(rig.folder() / "f01.bin") == block_of('w'));
  EXPECT_FALSE(answers.off_thread);
}

// A job given for a storage the session has removed is answered all the same, as aborted.
TEST_F(TorrentDiskQueue, AJobForARemovedStorageIsAnswered) {
  Rig rig(dir_.path() / "seed", dir_.path() / "dl", 2);
  const lt::storage_index_t gone = rig.index();
  rig.drop_storage();
  Answers answers;
  rig.io().async_read(gone, lt::peer_request{lt::piece_index_t(0), 0, kPiece},
                      [&](lt::disk_buffer_holder, const lt::storage_error& e) {
                        answers.note(0, e, rig.on_network_thread());
                      });
  write_block(rig, answers, 1, 0, block_of('x'));
  hash_piece(rig, answers, 2, 0);
  rig.io().async_release_files(gone, [&] { answers.note(3, {}, rig.on_network_thread()); });
  ASSERT_TRUE(rig.run_until([&] { return answers.all(4); }, 10s)) << answers.times.size() << " of 4 answered";
  rig.settle();
  for (int job = 0; job < 3; ++job) {
    EXPECT_EQ(answers.times[job], 1) << job;
    EXPECT_EQ(answers.errors[job], boost::asio::error::operation_aborted) << job;
  }
  EXPECT_EQ(answers.times[3], 1);
  EXPECT_FALSE(answers.off_thread);
  EXPECT_EQ(test::read_all(rig.folder() / "f00.bin").find_first_not_of('\0'), std::string::npos);
}

// With the read thread held inside a job, the jobs queued behind it and the jobs given after the
// abort are answered once each, as aborted; none of them touches a file.
TEST_F(TorrentDiskQueue, AbortAnswersEveryQueuedJobOnce) {
  // Seventeen files: hashing the seventeenth piece closes the first file, where the read thread waits.
  Rig rig(dir_.path() / "seed", dir_.path() / "dl", 17);
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool let_go = false;
  test_hooks::at = [&](const char* moment, int, const std::string&) {
    if (std::string(moment) != "closed") return;
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
  };
  Answers answers;
  int job = 0;
  for (int piece = 0; piece < 17; ++piece) hash_piece(rig, answers, job++, piece);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held; }));
  }
  const int running = job - 1;
  // A job of the whole torrent waits for the read under way, and the writes wait behind it.
  const int release = job++;
  rig.io().async_release_files(rig.index(), [&] { answers.note(release, {}, rig.on_network_thread()); });
  for (int i = 0; i < 20; ++i) hash_piece(rig, answers, job++, i % 17);
  for (int i = 0; i < 20; ++i) write_block(rig, answers, job++, i % 17, block_of('q'));
  const int queued = job;
  rig.io().abort(false);
  for (int i = 0; i < 5; ++i) hash_piece(rig, answers, job++, i);
  write_block(rig, answers, job++, 0, block_of('z'));
  {
    std::lock_guard lock(m);
    let_go = true;
  }
  cv.notify_all();
  const bool answered = rig.run_until([&] { return answers.all(job); });
  test_hooks::at = nullptr;
  ASSERT_TRUE(answered) << answers.times.size() << " of " << job << " answered";
  rig.io().abort(true);
  rig.settle();
  for (int j = 0; j < job; ++j) EXPECT_EQ(answers.times[j], 1) << "job " << j;
  EXPECT_FALSE(answers.errors[running]) << "the job under way ends as it would";
  for (int j = release + 1; j < job; ++j)
    EXPECT_EQ(answers.errors[j], boost::asio::error::operation_aborted) << "job " << j << (j < queued ? " queued" : " given after");
  EXPECT_FALSE(answers.off_thread);
  for (int f = 0; f < 17; ++f)
    EXPECT_EQ(test::read_all(rig.folder() / fmt::format("f{:02}.bin", f)).find_first_not_of('\0'), std::string::npos)
        << "a write ran after the abort";
}

// A write the disk refuses for want of room fails naming the file, with the file's index.
TEST_F(TorrentDiskQueue, AWriteToAFullDiskNamesTheFile) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Ext4)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Ext4);
  ASSERT_TRUE(disk.ok());
  Rig rig(dir_.path() / "seed", disk.root() / "dl", 2);
  {
    // The rest of the disk taken by a file of the user's.
    const int fd = ::open((disk.root() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const std::string small(4096, 'f');
    while (::write(fd, small.data(), small.size()) > 0) {
    }
    ::close(fd);
  }
  Answers answers;
  write_block(rig, answers, 0, 1, block_of('w'));
  ASSERT_TRUE(rig.run_until([&] { return answers.all(1); }));
  const lt::error_code& e = answers.errors[0];
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find((rig.folder() / "f01.bin").string()), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();
  EXPECT_EQ(answers.files[0], lt::file_index_t(1));
  fs::remove(disk.root() / "filler");
}

// However many different failures come in the life of the process, the texts kept for their codes
// stay bounded; the newest reads as it was given, and a text met again keeps its code.
TEST(TorrentDiskErrors, KeepABoundedNumberOfTexts) {
  lt::storage_error last;
  for (int i = 0; i < 5000; ++i)
    last = torrent_disk::failure(fmt::format("could not write /dl/f{}.bin: it failed", i), lt::file_index_t(i),
                                 lt::operation_t::file_write);
  EXPECT_LE(torrent_disk::failure_texts_kept(), 1024u);
  EXPECT_EQ(last.ec.message(), "could not write /dl/f4999.bin: it failed");
  const auto again =
      torrent_disk::failure("could not write /dl/f4999.bin: it failed", lt::file_index_t(0), lt::operation_t::file_write);
  EXPECT_EQ(again.ec, last.ec);
}

// On a drive whose inode numbers may not last (exFAT through FUSE), the files a torrent starts with are
// held and checked to be the entries made. Past half the process's descriptors they are no longer
// held, but each is still checked: a file of the user's moved over one of them stops the start.
TEST_F(TorrentDiskQueue, PastHalfTheDescriptorsEachFileIsStillChecked) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Exfat)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Exfat);
  ASSERT_TRUE(disk.ok());
  constexpr int kFiles = 40;
  std::vector<test::SwarmFile> files;
  std::vector<std::pair<std::uint64_t, std::string>> paths;
  std::set<std::uint64_t> chosen;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back(fmt::format("f{:02}.bin", i), 1000);
    paths.emplace_back(i, files.back().path);
    chosen.insert(static_cast<std::uint64_t>(i));
  }
  const auto made = test::make_torrent(dir_.path() / "seed", "many", files, true);
  auto owned = OwnedFiles::transient();
  const fs::path where = disk.root() / "dl";
  fs::create_directories(where);
  auto claim = claim_torrent_entry(*owned, test::download_folder_at(*owned, where), "many", true, made.bytes, paths, chosen);
  ASSERT_TRUE(claim) << chain_text(claim.error());
  ASSERT_EQ(claim->top_id.gen, 0u);  // a drive that keeps neither a generation nor a birth time
  ASSERT_EQ(claim->top_id.born, 0);
  const fs::path last = claim->save_path / files.back().path;
  std::ofstream(dir_.path() / "mine", std::ios::binary) << "the user's";
  fs::copy_file(dir_.path() / "mine", disk.root() / "mine");
  fs::rename(disk.root() / "mine", last);

  // Room for a few more descriptors than the process has open: half of them is fewer than the files.
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = open_now + 24;
  ASSERT_LT(low.rlim_cur / 2, static_cast<rlim_t>(kFiles));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto hold = hold_torrent_folder(*claim, made.bytes);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_FALSE(hold) << "the torrent started over a file that is not its own";
  EXPECT_NE(chain_text(hold.error()).find(last.string() + " is no longer the file this download made"),
            std::string::npos)
      << chain_text(hold.error());
}

}  // namespace
}  // namespace kolv::core
