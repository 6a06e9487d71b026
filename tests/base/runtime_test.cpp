#include "base/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunBlocking, ReturnsTheJobsValue) {
  Runtime rt(2);
  auto v = rt.block_on(run_blocking([] { return std::string("done"); }, 5s));
  EXPECT_EQ(v, std::optional<std::string>("done"));
  // Move-only jobs and results are fine.
  auto owned = std::make_unique<int>(7);
  auto p = rt.block_on(run_blocking([o = std::move(owned)]() mutable { return std::move(o); }));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, 7);
}

TEST(RunBlocking, PastItsLimitReturnsAtTheLimitAndDropsTheLateResult) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::weak_ptr<int> late;
  std::atomic<bool> job_ended{false};
  auto start = Clock::now();
  auto v = rt.block_on(run_blocking(
      [released, &late, &job_ended] {
        auto result = std::make_shared<int>(42);
        late = result;
        released.wait();
        job_ended = true;
        return result;
      },
      50ms));
  auto took = Clock::now() - start;
  EXPECT_FALSE(v.has_value());
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(job_ended) << "the caller returned while the job still ran";
  release.set_value();
  EXPECT_TRUE(eventually([&] { return job_ended.load(); }));
  // Nobody holds the late result once the job has ended.
  EXPECT_TRUE(eventually([&] { return late.expired(); }));
}

TEST(RunBlocking, RethrowsTheJobsException) {
  Runtime rt(2);
  auto call = [&](std::optional<std::chrono::milliseconds> limit) {
    try {
      rt.block_on(run_blocking([]() -> int { throw std::runtime_error("boom"); }, limit));
      return std::string("no exception");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(call(std::nullopt), "boom");
  EXPECT_EQ(call(5s), "boom");
}

// Runs `body` in a process of its own whose threads all share one CPU; the
// process exits with `body`'s result, which must be 0.
template <class F>
void expect_on_one_cpu(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(3);
        std::_Exit(body());
      },
      testing::ExitedWithCode(0), "");
}

// A pool job wakes its waiter, then lets go of the wait on its own thread. The
// caller may destroy its runtime at once: nothing the job lets go of late may be
// the last hold on a part of that runtime, such as the waiter's strand. On one
// CPU, with the job's thread at the lowest priority, the worker it wakes takes
// the CPU at once and the runtime is often gone before the job has let go; the
// sanitizers catch a late release.
TEST(RunBlocking, ARuntimeDestroyedRightAfterTheReplyLeavesTheJobNothingOfIt) {
  expect_on_one_cpu([] {
    for (int i = 0; i < 500; ++i) {
      Runtime rt(1);
      auto strand = asio::make_strand(rt.executor());
      auto job = [i] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        return i;
      };
      auto v = asio::co_spawn(strand, run_blocking(job), asio::use_future).get();
      if (v != i) return 1;
    }
    return 0;
  });
}

// Runs `jobs` pool jobs that each wait until all of them have started;
// returns how many saw all the others.
int meet(int jobs) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int met = 0;
    int finished = 0;
  };
  auto m = std::make_shared<Meeting>();
  for (int i = 0; i < jobs; ++i) {
    BlockingPool::instance().submit([m, jobs] {
      std::unique_lock lk(m->mu);
      ++m->arrived;
      m->cv.notify_all();
      if (m->cv.wait_for(lk, 3s, [&] { return m->arrived == jobs; })) ++m->met;
      ++m->finished;
      m->cv.notify_all();
    });
  }
  std::unique_lock lk(m->mu);
  m->cv.wait(lk, [&] { return m->finished == jobs; });
  return m->met;
}

// Jobs that wait for each other must all run at once: every queued job needs
// a thread of its own, also while idle threads are still waking up.
TEST(BlockingPool, ConcurrentJobsEachGetAThread) {
  EXPECT_EQ(meet(8), 8);  // leaves idle threads behind
  EXPECT_EQ(meet(64), 64);
}

TEST(Runtime, WorkersFollowTheCpusAvailableToTheProcess) {
  expect_on_one_cpu([] {
    Runtime rt;
    return rt.workers() == 2 ? 0 : 1;
  });
}

// Sends standard output to a temporary file while alive.
class StdoutToFile {
 public:
  StdoutToFile() {
    char name[] = "/tmp/wm-stdout-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

TEST(Spawn, LogsAnEscapingException) {
  Runtime rt(2);
  StdoutToFile out;
  spawn(
      rt.executor(),
      []() -> Task<void> {
        throw std::runtime_error("it broke");
        co_return;
      }(),
      "probe-task");
  EXPECT_TRUE(eventually([&] {
    log::flush();
    return out.text().find("it broke") != std::string::npos;
  })) << out.text();
  auto text = out.text();
  EXPECT_NE(text.find("probe-task"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
}

}  // namespace
}  // namespace wm
