/*
 * Stress and lifecycle tests for the event channel between providers and readers. make_stream_pair
 * yields a StreamSink that producers send on and an EventStream that a coroutine reads with next.
 * next with a deadline returns an item, StreamTimeout or StreamEnd; next without one returns an
 * optional that is empty at the end. Sinks are driven from plain threads and from coroutines on a
 * two-thread Runtime. The tests check that ordering holds, that timeouts and cancelled waits
 * neither lose nor repeat items, that ending the sinks delivers queued items first, and that
 * dropping an unfinished stream runs the abandon hook and makes later sends fail.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;

// Each item carries its position both as text and as index, so a lost, repeated or reordered item
// shows up as a wrong index at its slot.
ev::TextDelta item(uint32_t i) {
  return ev::TextDelta{std::to_string(i), i};
}

uint32_t index_of(const StreamEvent& e) {
  return std::get<ev::TextDelta>(e).index;
}

TEST(EventStream, ThreadProducerAndTimingOutConsumerLoseAndDuplicateNothing) {
  constexpr uint32_t kItems = 20000;
  Runtime rt(2);
  auto [sink, stream] = make_stream_pair();
  // Set by the consumer on its first timeout. The producer spins until then, so at least one
  // StreamTimeout always comes before any item, which makes EXPECT_GE(t.timeouts, 1u) hold.
  std::atomic<bool> consumer_waited{false};

  // The sink is moved into the thread, so the stream ends only when this lambda is destroyed,
  // after the last send.
  std::thread producer([&consumer_waited, sink = std::move(sink)]() mutable {
    while (!consumer_waited.load()) std::this_thread::yield();
    for (uint32_t i = 0; i < kItems; ++i) {
      ASSERT_TRUE(sink.send(item(i)));
      if (i % 64 == 0) std::this_thread::yield();  // let the consumer catch up and time out
    }
    // The sink goes with this thread: the stream ends after the items.
  });

  struct Tally {
    std::vector<uint32_t> seen;
    std::size_t timeouts = 0;
  };
  // Rounds cycle the deadline through 0, 5 and 200 microseconds (round 0 gives 0, round 1 gives 5,
  // round 2 gives 200, round 3 gives 0 again). Waits therefore expire already due, in the middle
  // of a send burst, or just after one. A timeout is counted and retried, never taken as the end.
  auto consume = [](EventStream& s, std::atomic<bool>& waited) -> Task<Tally> {
    Tally t;
    for (std::size_t round = 0;; ++round) {
      // Deadlines already past, just ahead, and a little further.
      auto deadline = Clock::now() + std::chrono::microseconds(round % 3 == 0   ? 0
                                                               : round % 3 == 1 ? 5
                                                                                : 200);
      StreamNext n = co_await s.next(deadline);
      if (std::holds_alternative<StreamTimeout>(n)) {
        ++t.timeouts;
        waited.store(true);
        continue;
      }
      if (std::holds_alternative<StreamEnd>(n)) break;
      t.seen.push_back(index_of(std::get<StreamEvent>(n)));
    }
    co_return t;
  };
  Tally t = rt.block_on(consume(stream, consumer_waited));
  producer.join();

  ASSERT_EQ(t.seen.size(), kItems);
  // Index i must sit at slot i, which rules out drops, duplicates and reordering at once.
  for (uint32_t i = 0; i < kItems; ++i) ASSERT_EQ(t.seen[i], i) << "at position " << i;
  EXPECT_GE(t.timeouts, 1u);
  EXPECT_TRUE(stream.ended());
  // Once ended, the stream answers StreamEnd at once rather than waiting out the one-second
  // deadline.
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(rt.block_on(stream.next(Clock::now() + 1s))));
}

TEST(EventStream, CancelledWaitNeverSwallowsAnItem) {
  constexpr uint32_t kRounds = 300;
  Runtime rt(2);
  auto [sink, stream] = make_stream_pair();
  auto strand = asio::make_strand(rt.executor());
  std::vector<uint32_t> seen;
  // Each round races one send against a terminal cancellation of a pending wait. The item must
  // arrive exactly once: either through the wait, if the cancellation came too late, or through
  // the follow-up read.
  for (uint32_t i = 0; i < kRounds; ++i) {
    // Shared: the signal must outlive both the wait and the posted emit.
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::promise<std::optional<StreamNext>> done;  // nullopt: the wait was cancelled
    std::promise<void> emitted;
    // The wait runs on the same strand as the posted emit below, so the cancellation is ordered
    // with the coroutine's own steps. The one-hour deadline means only the item or the
    // cancellation can finish it.
    asio::co_spawn(strand, stream.next(Clock::now() + 1h),
                   asio::bind_cancellation_slot(
                       signal->slot(), [&done, signal](std::exception_ptr e, StreamNext n) {
                         // An exception from the spawned wait is taken to mean the cancellation
                         // won.
                         if (e) {
                           done.set_value(std::nullopt);
                         } else {
                           done.set_value(std::move(n));
                         }
                       }));
    // The item and the cancellation race each other.
    std::thread sender([&sink, i] { sink.send(item(i)); });
    asio::post(strand, [&emitted, signal] {
      signal->emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    // Both futures are awaited before the round ends because the handlers hold references to these
    // promises.
    emitted.get_future().wait();
    auto got = done.get_future().get();
    sender.join();
    // A cancelled wait must not have taken the item, so it is still queued and this read gets it.
    if (!got) got = rt.block_on(stream.next(Clock::now() + 10s));
    ASSERT_TRUE(std::holds_alternative<StreamEvent>(*got)) << "round " << i;
    seen.push_back(index_of(std::get<StreamEvent>(*got)));
  }
  for (uint32_t i = 0; i < kRounds; ++i) ASSERT_EQ(seen[i], i);
  // Every item has been read and the sink is still alive, so an immediate deadline yields
  // StreamTimeout, not StreamEnd.
  EXPECT_TRUE(std::holds_alternative<StreamTimeout>(rt.block_on(stream.next(Clock::now()))));
}

TEST(EventStream, DroppingAnOpenStreamAbandonsTheCall) {
  auto [sink, stream] = make_stream_pair();
  int hook_runs = 0;
  stream.on_abandon([&hook_runs] { ++hook_runs; });
  // Sending succeeds while the stream is open, even with no reader waiting.
  ASSERT_TRUE(sink.send(ev::MessageStop{}));
  EXPECT_FALSE(sink.abandoned());
  { EventStream gone = std::move(stream); }
  // Destroying a stream that never reached its end runs the abandon hook once and marks the sink
  // state abandoned.
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(sink.abandoned());
  EXPECT_FALSE(sink.send(ev::MessageStop{}));
  // Copies share that state, so a copy made after abandonment cannot send either.
  StreamSink copy = sink;
  EXPECT_FALSE(copy.send(ev::MessageStop{}));
}

TEST(EventStream, DroppingAStreamReadToItsEndAbandonsNothing) {
  Runtime rt(2);
  auto [sink, stream] = make_stream_pair();
  int hook_runs = 0;
  stream.on_abandon([&hook_runs] { ++hook_runs; });
  sink.send(ev::TextBlockStart{0});
  StreamSink copy = sink;
  sink.close();  // ends the stream for every copy
  EXPECT_FALSE(copy.send(ev::BlockStop{0}));
  // Items sent before close are still delivered. next() without a deadline then returns an empty
  // optional at the end.
  EXPECT_EQ(rt.block_on(stream.next()), StreamEvent(ev::TextBlockStart{0}));
  EXPECT_EQ(rt.block_on(stream.next()), std::nullopt);
  EXPECT_TRUE(stream.ended());
  // Abandoning a stream already read to its end does not run the hook.
  stream.abandon();
  EXPECT_EQ(hook_runs, 0);
}

TEST(EventStream, ItemsQueuedBeforeTheEndAreAllDelivered) {
  Runtime rt(2);
  std::vector<StreamEvent> items = {ev::MessageStart{"msg_1", "m", "", 7},
                                    ev::TextBlockStart{0},
                                    ev::TextDelta{"hé", 0},
                                    ev::BlockStop{0},
                                    ev::ToolUseStart{"toolu_1", "f", 1},
                                    ev::InputJsonDelta{"{}", 1},
                                    ev::BlockStop{1},
                                    ev::MessageDelta{"tool_use", 9},
                                    ev::MessageStop{}};
  auto [sink, stream] = make_stream_pair();
  // All nine items are queued before the only sink is destroyed, so the end arrives behind them
  // and must not cut any off.
  for (const auto& e : items) sink.send(e);
  { auto gone = std::move(sink); }
  std::vector<StreamEvent> got;
  for (;;) {
    StreamNext n = rt.block_on(stream.next(Clock::now() + 10s));
    if (std::holds_alternative<StreamEnd>(n)) break;
    ASSERT_TRUE(std::holds_alternative<StreamEvent>(n));
    got.push_back(std::get<StreamEvent>(n));
  }
  EXPECT_EQ(got, items);
  // A default-constructed stream has no sink and counts as ended from the start.
  EventStream empty;
  EXPECT_TRUE(empty.ended());
  EXPECT_EQ(rt.block_on(empty.next()), std::nullopt);
}

TEST(EventStream, CoroutineProducerIsCancelledWhenTheStreamIsDropped) {
  Runtime rt(2);
  std::promise<void> cleaned_up;
  struct Cleanup {
    std::promise<void>* p;
    ~Cleanup() { p->set_value(); }
  };
  std::string tag = "captured-by-value";
  // make_event_stream runs the lambda as a coroutine on the executor, with a sink it owns. The tag
  // check shows the lambda's by-value captures are still valid after its first suspension.
  EventStream stream = make_event_stream(
      rt.executor(),
      [tag, &cleaned_up](StreamSink sink) -> Task<void> {
        Cleanup guard{&cleaned_up};
        co_await sleep_for(1ms);  // the capture must outlive the first suspension
        sink.send(ev::MessageStart{tag, "m", "", 0});
        co_await sleep_for(std::chrono::hours(1));
        sink.send(ev::MessageStop{});
      },
      "test-producer");
  auto first = rt.block_on(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::MessageStart>(*first).id, "captured-by-value");

  // Replacing the stream drops it while the producer sleeps for an hour. Cancelling the producer
  // destroys its frame, whose Cleanup guard fulfils the promise, so a ready result within 10 s
  // shows the cancellation reached it.
  stream = EventStream{};  // drops the open stream
  EXPECT_EQ(cleaned_up.get_future().wait_for(10s), std::future_status::ready);
}

TEST(EventStream, CoroutineProducerEndsTheStreamWhenItReturnsOrThrows) {
  Runtime rt(2);
  struct Case {
    const char* name;
    bool throws;
  };
  // Whether the producer returns or throws after its second send, the reader gets both deltas and
  // then the end. The exception is not passed on to the reader.
  for (const Case c : {Case{"returns", false}, Case{"throws", true}}) {
    EventStream stream = make_event_stream(
        rt.executor(),
        [throws = c.throws](StreamSink sink) -> Task<void> {
          sink.send(ev::TextDelta{"a", 0});
          co_await sleep_for(1ms);
          sink.send(ev::TextDelta{"b", 0});
          if (throws) throw std::runtime_error("producer broke");
        },
        c.name);
    std::vector<std::string> texts;
    while (auto e = rt.block_on(stream.next())) texts.push_back(std::get<ev::TextDelta>(*e).text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"})) << c.name;
    EXPECT_TRUE(stream.ended()) << c.name;
  }
}

}  // namespace
}  // namespace wm
