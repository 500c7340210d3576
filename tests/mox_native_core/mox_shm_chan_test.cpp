#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_native_core/mox_local_ipc.hpp"

namespace fs = std::filesystem;

namespace {

struct Chan_deleter {
  void operator()(mox_shm_chan* c) const { mox_shm_chan_close(c); }
};
using Chan = std::unique_ptr<mox_shm_chan, Chan_deleter>;

// An owner and an opener of one segment, in this process (two separate mappings).
struct Chan_pair {
  std::string name;
  Chan owner, opener;
  Chan_pair() {
    char buf[128];
    owner.reset(mox_shm_chan_create(buf, sizeof buf));
    if (!owner) return;
    name = buf;
    opener.reset(mox_shm_chan_open(buf));
  }
};

// Which slot the newest frame went to, read from the segment file itself.
uint32_t published_slot(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  f.seekg(20);
  uint32_t v = 0;
  f.read(reinterpret_cast<char*>(&v), 4);
  return v;
}

// Frame k: 8 bytes of index, then bytes that depend on index and position, so a frame
// mixed from two publishes is caught.
std::string frame_bytes(uint64_t k, size_t len) {
  std::string s(len, '\0');
  memcpy(s.data(), &k, 8);
  for (size_t i = 8; i < len; ++i) s[i] = char((k * 31 + i) & 0xff);
  return s;
}

size_t frame_len(uint64_t k) { return 8 + (k * 7919) % 60000; }

// 0 when the view holds an intact frame; its index in *k.
bool intact(const uint8_t* data, uint32_t len, uint64_t* k) {
  if (len < 8) return false;
  memcpy(k, data, 8);
  if (len != frame_len(*k)) return false;
  for (size_t i = 8; i < len; ++i)
    if (data[i] != uint8_t((*k * 31 + i) & 0xff)) return false;
  return true;
}

mox_shm_input_ev_t ev(int32_t kind, int32_t code) { return {kind, code, 1, 2, 3, 4, 5, 6}; }

int push(mox_shm_chan* c, int32_t kind, int32_t code) {
  const mox_shm_input_ev_t e = ev(kind, code);
  return mox_shm_chan_push_input(c, &e);
}

}  // namespace

TEST(ShmChan, SegmentFileIsPrivateAndGoesAwayWithTheOwner) {
  Chan_pair p;
  ASSERT_TRUE(p.owner && p.opener);
  struct stat st{};
  ASSERT_EQ(stat(p.name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(MOX_SHM_SEGMENT_BYTES));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(p.name.find("/m-" + std::to_string(getpid()) + "-"), std::string::npos);
  EXPECT_NE(mox_shm_chan_epoch(p.opener.get()), 0u);
  EXPECT_EQ(mox_shm_chan_epoch(nullptr), 0u);
  char other[128];
  Chan second(mox_shm_chan_create(other, sizeof other));
  ASSERT_TRUE(second);
  EXPECT_NE(p.name, other);
  p.owner.reset();
  EXPECT_FALSE(fs::exists(p.name));
}

TEST(ShmChan, OpenRefusesWhatIsNotASegment) {
  Chan_pair p;
  ASSERT_TRUE(p.owner);
  const fs::path dir = fs::path(p.name).parent_path();
  const fs::path bad = dir / ("bad-" + std::to_string(getpid()));
  {
    std::ofstream f(bad, std::ios::binary);
    std::string bytes(MOX_SHM_SEGMENT_BYTES, '\0');
    memcpy(bytes.data(), "MOXGAME2", 8);
    f << bytes;
  }
  const fs::path shortf = dir / ("short-" + std::to_string(getpid()));
  std::ofstream(shortf, std::ios::binary) << "MOXGAME3";
  const fs::path link = dir / ("link-" + std::to_string(getpid()));
  fs::create_symlink(p.name, link);
  for (const fs::path& f : {bad, shortf, link, dir, dir / "missing"}) EXPECT_EQ(mox_shm_chan_open(f.c_str()), nullptr) << f;
  EXPECT_EQ(mox_shm_chan_open(""), nullptr);
  EXPECT_EQ(mox_shm_chan_open(nullptr), nullptr);
  for (const fs::path& f : {bad, shortf, link}) fs::remove(f);
}

TEST(ShmChan, FramesAreSeenOnceAndSlotsAvoidTheHeldAndPublished) {
  Chan_pair p;
  ASSERT_TRUE(p.owner && p.opener);
  uint32_t w = 0, h = 0, len = 0;
  const uint8_t* data = nullptr;
  EXPECT_EQ(mox_shm_chan_acquire_view(p.owner.get(), &w, &h, &data, &len), 0) << "nothing published yet";

  ASSERT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 640, 480, "frame0", 6), 0);
  EXPECT_EQ(published_slot(p.name), 0u);
  ASSERT_EQ(mox_shm_chan_acquire_view(p.owner.get(), &w, &h, &data, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "frame0");
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  EXPECT_EQ(mox_shm_chan_last_seen_seq(p.owner.get()), 1u);
  // Slot 0 held and published: the next frame takes slot 1, then slot 2 while 1 is newest.
  ASSERT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, "frame1", 6), 0);
  EXPECT_EQ(published_slot(p.name), 1u);
  ASSERT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, "frame2", 6), 0);
  EXPECT_EQ(published_slot(p.name), 2u);
  ASSERT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, "frame3", 6), 0);
  EXPECT_EQ(published_slot(p.name), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "frame0") << "the held view never changes";
  mox_shm_chan_release_view(p.owner.get());
  // Nothing held, slot 1 published: the next frame goes to slot 0.
  ASSERT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, "frame4", 6), 0);
  EXPECT_EQ(published_slot(p.name), 0u);
  EXPECT_EQ(mox_shm_chan_published_seq(p.opener.get()), 5u);

  ASSERT_EQ(mox_shm_chan_acquire_view(p.owner.get(), nullptr, nullptr, &data, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "frame4") << "only the newest frame";
  mox_shm_chan_release_view(p.owner.get());
  EXPECT_EQ(mox_shm_chan_acquire_view(p.owner.get(), &w, &h, &data, &len), 0) << "seen already";
  EXPECT_EQ(mox_shm_chan_acquire_view(p.owner.get(), &w, &h, nullptr, &len), -1);
}

TEST(ShmChan, FrameSizeLimit) {
  Chan_pair p;
  ASSERT_TRUE(p.owner && p.opener);
  std::string big(MOX_SHM_SLOT_BYTES, 'q');
  EXPECT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, big.data(), uint32_t(big.size())), 0);
  big.push_back('q');
  EXPECT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, big.data(), uint32_t(big.size())), -1);
  EXPECT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, nullptr, 0), -1);
  EXPECT_EQ(mox_shm_chan_published_seq(p.opener.get()), 1u);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(mox_shm_chan_acquire_view(p.owner.get(), nullptr, nullptr, &data, &len), 1);
  EXPECT_EQ(len, MOX_SHM_SLOT_BYTES);
  mox_shm_chan_release_view(p.owner.get());

  // A corrupt length in the header is refused and the hold cleared.
  ASSERT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, "x", 1), 0);
  {
    std::fstream f(p.name, std::ios::binary | std::ios::in | std::ios::out);
    const uint32_t slot = published_slot(p.name), huge = MOX_SHM_SLOT_BYTES + 1;
    f.seekp(72 + 4 * slot);
    f.write(reinterpret_cast<const char*>(&huge), 4);
  }
  EXPECT_EQ(mox_shm_chan_acquire_view(p.owner.get(), nullptr, nullptr, &data, &len), -1);
}

TEST(ShmChan, AcknowledgementsAndEpochs) {
  Chan_pair p;
  ASSERT_TRUE(p.owner && p.opener);
  mox_shm_chan* owner = p.owner.get();
  mox_shm_chan* prod = p.opener.get();
  EXPECT_EQ(mox_shm_chan_seq_acked(prod, 0), 0);
  for (uint64_t s = 1; s <= 6; ++s) mox_shm_chan_ack_seq(owner, s);
  // The ring keeps the last four.
  for (uint64_t s = 1; s <= 6; ++s) EXPECT_EQ(mox_shm_chan_seq_acked(prod, s), s >= 3 ? 1 : 0) << s;
  mox_shm_chan_ack_seq(owner, 0);
  EXPECT_EQ(mox_shm_chan_seq_acked(prod, 0), 0);

  const uint64_t e = mox_shm_chan_epoch(prod);
  mox_shm_chan_bump_epoch(owner);
  EXPECT_EQ(mox_shm_chan_epoch(prod), e == UINT64_MAX ? 1 : e + 1);
  for (uint64_t s = 1; s <= 6; ++s) EXPECT_EQ(mox_shm_chan_seq_acked(prod, s), 0) << s;

  // The epoch wraps past the largest value to 1, never 0.
  {
    std::fstream f(p.name, std::ios::binary | std::ios::in | std::ios::out);
    const uint64_t top = UINT64_MAX;
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(&top), 8);
  }
  mox_shm_chan_bump_epoch(owner);
  EXPECT_EQ(mox_shm_chan_epoch(prod), 1u);

  ASSERT_EQ(mox_shm_chan_publish_frame(prod, 1, 1, "a", 1), 0);
  const uint8_t* data;
  uint32_t len;
  ASSERT_EQ(mox_shm_chan_acquire_view(owner, nullptr, nullptr, &data, &len), 1);
  mox_shm_chan_release_view(owner);
  mox_shm_chan_ack_last_seen(owner);
  EXPECT_EQ(mox_shm_chan_seq_acked(prod, 1), 1);

  // A relay that cannot tell when frames are drawn turns tracking off: nothing is acknowledged.
  mox_shm_chan_set_track_ack(owner, 0);
  mox_shm_chan_bump_epoch(owner);
  mox_shm_chan_ack_seq(owner, 7);
  EXPECT_EQ(mox_shm_chan_seq_acked(prod, 7), 0);
  mox_shm_chan_set_track_ack(owner, 1);
  mox_shm_chan_ack_seq(owner, 7);
  EXPECT_EQ(mox_shm_chan_seq_acked(prod, 7), 1);
}

TEST(ShmChan, InputRingFillsAndDrains) {
  Chan_pair p;
  ASSERT_TRUE(p.owner && p.opener);
  mox_shm_input_ev_t out{};
  EXPECT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(push(p.owner.get(), MOX_SHM_EV_KEY_DOWN, i), 1) << i;
  EXPECT_EQ(push(p.owner.get(), MOX_SHM_EV_KEY_DOWN, 256), 0) << "the 257th is dropped";
  ASSERT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 1);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(push(p.owner.get(), MOX_SHM_EV_WHEEL, 999), 1);
  for (int i = 1; i < 256; ++i) {
    ASSERT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 1);
    EXPECT_EQ(out.code, i);
  }
  ASSERT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 1);
  const mox_shm_input_ev_t wheel = ev(MOX_SHM_EV_WHEEL, 999);
  EXPECT_EQ(std::memcmp(&out, &wheel, sizeof out), 0);
  EXPECT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 0);
  EXPECT_EQ(mox_shm_chan_push_input(p.owner.get(), nullptr), -1);
  EXPECT_EQ(mox_shm_chan_poll_input(p.opener.get(), nullptr), -1);
}

TEST(ShmChan, OwnerCloseReachesTheProducer) {
  Chan_pair p;
  ASSERT_TRUE(p.owner && p.opener);
  ASSERT_EQ(push(p.owner.get(), MOX_SHM_EV_KEY_DOWN, 1), 1);
  p.owner.reset();
  EXPECT_FALSE(fs::exists(p.name));
  EXPECT_EQ(mox_shm_chan_publish_frame(p.opener.get(), 1, 1, "x", 1), -2);
  mox_shm_input_ev_t out{};
  ASSERT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 1);
  EXPECT_EQ(out.kind, MOX_SHM_EV_CLOSE);
  EXPECT_EQ(out.code | out.x | out.y | out.dx | out.dy | out.buttons | out.mods, 0);
  EXPECT_EQ(mox_shm_chan_poll_input(p.opener.get(), &out), 0) << "pending events are not delivered after close";
}

// On a loaded machine the two processes can wait long for each other's turn on a core: only a
// side that stops moving for a minute fails, however long the whole exchange takes.
struct Stall_watch {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void moved() { last = std::chrono::steady_clock::now(); }
  bool stalled() const { return std::chrono::steady_clock::now() - last > std::chrono::seconds(60); }
};

// A producer process and a consumer process: 10,000 frames in lock step (each one seen
// exactly once, in order, intact), input events flowing back, then a free-running
// producer that never waits while the consumer holds views and does not acknowledge.
TEST(ShmChan, TwoProcesses) {
  constexpr uint64_t lockstep_frames = 10000;
  char name[128];
  Chan owner(mox_shm_chan_create(name, sizeof name));
  ASSERT_TRUE(owner);
  const pid_t pid = fork();
  if (pid == 0) {
    mox_shm_chan* ch = mox_shm_chan_open(name);
    if (!ch) _exit(10);
    Stall_watch watch;
    int32_t next_event = 0;
    auto drain = [&]() -> int {
      mox_shm_input_ev_t e{};
      while (mox_shm_chan_poll_input(ch, &e) == 1) {
        if (e.kind == MOX_SHM_EV_CLOSE) return 1;
        if (e.kind != MOX_SHM_EV_MOUSE_MOVE || e.code != next_event || e.x != next_event * 2) _exit(11);
        ++next_event;
      }
      return 0;
    };
    for (uint64_t k = 1; k <= lockstep_frames; ++k) {
      const std::string f = frame_bytes(k, frame_len(k));
      if (mox_shm_chan_publish_frame(ch, uint32_t(k), uint32_t(k % 977), f.data(), uint32_t(f.size())) != 0) _exit(12);
      while (!mox_shm_chan_seq_acked(ch, k)) {
        if (drain()) _exit(13);
        if (watch.stalled()) _exit(14);
        std::this_thread::yield();
      }
      watch.moved();
    }
    // Free running until the owner closes; publishing never waits for the consumer.
    uint64_t k = lockstep_frames;
    int r = 0;
    while (!drain()) {
      ++k;
      const std::string f = frame_bytes(k, frame_len(k));
      r = mox_shm_chan_publish_frame(ch, uint32_t(k), 0, f.data(), uint32_t(f.size()));
      if (r != 0 && r != -2) _exit(15);
      // Publishing never waits, so nothing here shows the consumer moving: a generous bound
      // stands in for the consumer's own stall check, which ends this phase by closing.
      if (std::chrono::steady_clock::now() - watch.last > std::chrono::minutes(10)) _exit(16);
    }
    if (mox_shm_chan_publish_frame(ch, 1, 1, "x", 1) != -2) _exit(17);
    if (next_event == 0) _exit(18);
    mox_shm_chan_close(ch);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  uint64_t expect = 1;
  int32_t pushed = 0;
  int torn = 0;
  Stall_watch watch;
  while (expect <= lockstep_frames && !watch.stalled()) {
    mox_shm_input_ev_t e{MOX_SHM_EV_MOUSE_MOVE, pushed, pushed * 2, 0, 0, 0, 0, 0};
    if (mox_shm_chan_push_input(owner.get(), &e) == 1) ++pushed;
    uint32_t w = 0, h = 0, len = 0;
    const uint8_t* data = nullptr;
    const int r = mox_shm_chan_acquire_view(owner.get(), &w, &h, &data, &len);
    ASSERT_GE(r, 0);
    if (r == 0) {
      std::this_thread::yield();
      continue;
    }
    uint64_t k = 0;
    if (!intact(data, len, &k)) ++torn;
    ASSERT_EQ(k, expect) << "frames in order, none skipped";
    EXPECT_EQ(w, uint32_t(k));
    EXPECT_EQ(h, uint32_t(k % 977));
    mox_shm_chan_release_view(owner.get());
    mox_shm_chan_ack_last_seen(owner.get());
    ++expect;
    watch.moved();
  }
  EXPECT_EQ(expect, lockstep_frames + 1);
  // The producer now runs free: hold each view while checking it, never acknowledge.
  uint64_t last = lockstep_frames, seen = 0;
  watch.moved();
  while (seen < 2000 && !watch.stalled()) {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    if (mox_shm_chan_acquire_view(owner.get(), nullptr, nullptr, &data, &len) != 1) {
      std::this_thread::yield();
      continue;
    }
    const uint64_t published = mox_shm_chan_published_seq(owner.get());
    uint64_t k = 0;
    const bool ok = intact(data, len, &k);
    // The producer laps us meanwhile: two more frames go out while this view is held.
    while (mox_shm_chan_published_seq(owner.get()) < published + 2 && !watch.stalled())
      std::this_thread::yield();
    uint64_t again = 0;
    if (!ok || !intact(data, len, &again) || again != k) ++torn;
    EXPECT_GE(k, last);
    last = k;
    mox_shm_chan_release_view(owner.get());
    ++seen;
    watch.moved();
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(last, lockstep_frames);
  owner.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(name));
}
