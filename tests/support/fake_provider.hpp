#pragma once
// A scripted Provider for tests of the cascade and of its callers (HTTP API,
// bridge). Each call of complete()/stream() takes the next scripted outcome;
// calls, probes, requests and call instants are recorded. Thread-safe.
// Header-only so that only the test executables that use it link providers.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/providers/provider.hpp"

namespace wm::test {

// A stream that yields the given items, then ends.
inline EventStream make_ready_stream(std::vector<StreamEvent> events) {
  auto [sink, stream] = make_stream_pair();
  for (auto& e : events) sink.send(std::move(e));
  return std::move(stream);
}

class FakeProvider : public Provider {
 public:
  // A whole answer, or an error.
  using CompleteOutcome = std::variant<MessageRecord, ProviderError>;
  // The items of an opened stream, or an error when opening.
  using StreamOutcome = std::variant<std::vector<StreamEvent>, ProviderError>;

  explicit FakeProvider(std::string name, ProviderKind kind = ProviderKind::ClaudeCli,
                        ProviderHealth health = ProviderHealth::up())
      : name_(std::move(name)), kind_(kind), health_(std::move(health)) {}

  static std::shared_ptr<FakeProvider> make(std::string name,
                                            ProviderHealth health = ProviderHealth::up(),
                                            ProviderKind kind = ProviderKind::ClaudeCli) {
    return std::make_shared<FakeProvider>(std::move(name), kind, std::move(health));
  }

  // A record whose text and provider name say who answered.
  static MessageRecord answer(std::string text, std::string provider = "fake") {
    MessageRecord r;
    r.id = "msg_fake";
    r.content.push_back(TextBlock{std::move(text)});
    r.model = "fake-model";
    r.stop_reason = "end_turn";
    r.provider = std::move(provider);
    return r;
  }

  FakeProvider& script_complete(CompleteOutcome o) {
    std::lock_guard lk(mu_);
    complete_script_.push_back(std::move(o));
    return *this;
  }
  FakeProvider& script_stream(StreamOutcome o) {
    std::lock_guard lk(mu_);
    stream_script_.push_back(std::move(o));
    return *this;
  }
  void set_health(ProviderHealth h) {
    std::lock_guard lk(mu_);
    health_ = std::move(h);
  }

  int probes() const {
    std::lock_guard lk(mu_);
    return probes_;
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(requests_.size());
  }
  std::vector<ProviderRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<Clock::time_point> call_times() const {
    std::lock_guard lk(mu_);
    return call_times_;
  }

  std::string_view name() const override { return name_; }
  ProviderKind kind() const override { return kind_; }

  Task<ProviderHealth> probe() override {
    std::lock_guard lk(mu_);
    ++probes_;
    co_return health_;
  }

  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest request) override {
    CompleteOutcome o = next_outcome(complete_script_, std::move(request));
    if (auto* e = std::get_if<ProviderError>(&o)) co_return unexpected(std::move(*e));
    co_return std::get<MessageRecord>(std::move(o));
  }

  Task<Result<EventStream, ProviderError>> stream(ProviderRequest request) override {
    StreamOutcome o = next_outcome(stream_script_, std::move(request));
    if (auto* e = std::get_if<ProviderError>(&o)) co_return unexpected(std::move(*e));
    co_return make_ready_stream(std::get<std::vector<StreamEvent>>(std::move(o)));
  }

 private:
  template <class Outcome>
  Outcome next_outcome(std::deque<Outcome>& script, ProviderRequest request) {
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(request));
    call_times_.push_back(Clock::now());
    if (script.empty()) return ProviderError::transient(name_ + ": script exhausted");
    Outcome o = std::move(script.front());
    script.pop_front();
    return o;
  }

  const std::string name_;
  const ProviderKind kind_;
  mutable std::mutex mu_;
  ProviderHealth health_;
  std::deque<CompleteOutcome> complete_script_;
  std::deque<StreamOutcome> stream_script_;
  int probes_ = 0;
  std::vector<ProviderRequest> requests_;
  std::vector<Clock::time_point> call_times_;
};

}  // namespace wm::test
