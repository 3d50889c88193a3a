// One speed limit shared by several transfers: whatever the number of
// transfers and the size of their blocks, the bytes of all of them together
// take the time the limit gives them, and none is let through for free.
#include "engine/shared_speed_limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

using testing::FakeClock;

TEST(SharedSpeedLimitTest, TransfersTogetherKeepOneBudget) {
  struct Case {
    std::string name;
    int transfers;
    int32_t limitKBps;
    int64_t block;
    int blocksEach;
  };
  const std::vector<Case> cases = {
      {"one transfer", 1, 100, 25600, 40},
      {"three transfers", 3, 100, 25600, 40},
      {"ten transfers, small blocks", 10, 50, 4096, 50},
      {"two transfers, blocks of a second's worth", 2, 64, 65536, 10},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeClock>(5000);
    SharedSpeedLimit limit(clock);
    limit.SetLimitKBps(c.limitKBps);
    // The transfers take turns block by block, each sleeping what it is
    // told: time passes only by those sleeps.
    int64_t bytes = 0;
    for (int round = 0; round < c.blocksEach; ++round) {
      for (int t = 0; t < c.transfers; ++t) {
        clock->Sleep(limit.Charge(c.block));
        bytes += c.block;
      }
    }
    const int64_t elapsed = clock->Ticks() - 5000;
    const int64_t expected = bytes * 1000 / (int64_t{c.limitKBps} * 1024);
    // The last block's wait is included; rounding to whole milliseconds
    // costs at most one per charge.
    EXPECT_GE(elapsed, expected - c.transfers * c.blocksEach) << c.name;
    EXPECT_LE(elapsed, expected + 1) << c.name;
  }
}

TEST(SharedSpeedLimitTest, TimeLeftUnusedIsNotSavedUp) {
  auto clock = std::make_shared<FakeClock>(1000);
  SharedSpeedLimit limit(clock);
  limit.SetLimitKBps(100);
  EXPECT_EQ(limit.Charge(102400), 1000u);  // one second's worth
  clock->Advance(60000);                   // a minute with nothing moving
  // The next second's worth still waits its second: the idle minute gives
  // no credit for a burst.
  EXPECT_EQ(limit.Charge(102400), 1000u);
}

TEST(SharedSpeedLimitTest, NoLimitAndChangesTakeEffectAtOnce) {
  auto clock = std::make_shared<FakeClock>(0xFFFFFF00u);  // the ticks wrap meanwhile
  SharedSpeedLimit limit(clock);
  EXPECT_EQ(limit.Charge(1 << 20), 0u);
  EXPECT_EQ(limit.BlockBytes(), 0);
  limit.SetLimitKBps(1024);
  EXPECT_EQ(limit.BlockBytes(), 1024 * 256);
  EXPECT_EQ(limit.Charge(1 << 20), 1000u);
  clock->Sleep(1000);
  limit.SetLimitKBps(0);
  EXPECT_EQ(limit.Charge(1 << 20), 0u);
  limit.SetLimitKBps(2048);
  EXPECT_EQ(limit.Charge(1 << 20), 500u);
  EXPECT_EQ(limit.BlockBytes(), 2048 * 256);
  limit.SetLimitKBps(1);
  EXPECT_EQ(limit.BlockBytes(), 4096);  // never below 4 KiB
}

}  // namespace
}  // namespace wendmark
