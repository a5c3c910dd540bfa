/*
 * Checks that a one-thread pool takes items without waiting for them to run, logs a throwing item
 * as an error while the other items still run, and finishes every item before its destructor
 * returns.
 */
#include "system/WorkerThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "common/CapturingHandler.h"
#include "messages/MessageManager.h"

namespace qelvar {
namespace {

TEST(WorkerThreadPool, HandsOverWithoutWaitingAndAFailingItemEndsOnlyItself) {
  auto handler = std::make_shared<testing::CapturingHandler>(mlError);
  TMessageManager::Enregister(handler);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  {
    TWorkerThreadPool pool(1);
    pool.Run([released] { released.wait(); });  // Run returned while this item still blocks
    pool.Run([] { throw std::runtime_error("broken item"); });
    for (int i = 0; i < 5; ++i) pool.Run([&done] { ++done; });
    // The blocker is released only after all seven items are handed over, so none of the Run calls
    // above could have waited for it to finish.
    release.set_value();
  }  // destruction waits for every item handed over
  TMessageManager::Deregister(handler);
  EXPECT_EQ(done.load(), 5);
  EXPECT_TRUE(handler->Contains("A background work item failed."));
}

}  // namespace
}  // namespace qelvar
