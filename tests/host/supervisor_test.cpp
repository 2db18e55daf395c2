// SPDX-License-Identifier: Apache-2.0
#include "host/run/supervisor.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/exit_codes.h"

namespace pbx::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What happened, in order, across the link and the parts.
using Log = std::vector<std::string>;

// A link that is up once started and ends a number of passes after it is asked to
// stop, or on its own after a number of passes.
class FakeLink final : public SupervisedLink {
 public:
  FakeLink(Log& log, int passesToStop, int endsAfterPasses = -1)
      : log_(log), passesToStop_(passesToStop), endsAfter_(endsAfterPasses) {}
  void Start() override {
    log_.push_back("link start");
    up_ = true;
  }
  void Stop() override {
    log_.push_back("link stop");
    endsAfter_ = passes_ + passesToStop_;
  }
  void Join() override { log_.push_back("link join"); }
  LinkPhase phase() const override {
    if (!up_ || (endsAfter_ >= 0 && passes_ >= endsAfter_)) return LinkPhase::kStopped;
    return LinkPhase::kUp;
  }
  std::vector<StatusField> StatusFields() const override {
    ++passes_;
    return {{"link up", "up", 0}};
  }

 private:
  Log& log_;
  int passesToStop_;
  int endsAfter_;
  bool up_ = false;
  mutable int passes_ = 0;
};

class RecordingPart final : public Subsystem {
 public:
  RecordingPart(Log& log, std::string name, common::Problem problem = std::nullopt)
      : log_(log), name_(std::move(name)), problem_(std::move(problem)) {}
  ~RecordingPart() override { log_.push_back(name_ + " gone"); }
  common::Problem Start() override {
    log_.push_back(name_ + " start");
    return problem_;
  }
  void AddStatus(std::vector<StatusField>& fields) override { fields.push_back({name_, name_, 1}); }
  void Tick(const Pass& pass) override {
    std::string shown;
    for (const StatusField& field : pass.status)
      shown += (shown.empty() ? "" : ",") + field.longText;
    log_.push_back(name_ + " tick " + shown);
  }
  void Stopping() override { log_.push_back(name_ + " stopping"); }
  void Stop() override { log_.push_back(name_ + " stop"); }

 private:
  Log& log_;
  std::string name_;
  common::Problem problem_;
};

// The signals of a run, one a wait (0: none came), and the waits asked for.
struct Signals {
  std::vector<int> script;
  std::vector<int> waits;
  SignalWait Wait() {
    return [this](int ms) {
      waits.push_back(ms);
      return waits.size() <= script.size() ? script[waits.size() - 1] : 0;
    };
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() : sink_(std::tmpfile()), console_(sink_) {}
  ~SupervisorTest() override { std::fclose(sink_); }

  std::FILE* sink_;
  Console console_;
  Log log_;
  Signals signals_;
  std::ostringstream err_;
};

TEST_F(SupervisorTest, PartsStartBeforeTheLink_TickWithTheWholeStatusLine_StopAfterItsJoin) {
  FakeLink link(log_, 1, 2);
  Supervisor run(link, console_, signals_.Wait());
  run.Add(std::make_unique<RecordingPart>(log_, "a"));
  run.Add(std::make_unique<RecordingPart>(log_, "b"));
  EXPECT_EQ(run.Run(err_), exitcode::kOk);
  EXPECT_THAT(log_, ElementsAre("a start", "b start", "link start",          //
                                "a tick link up,a,b", "b tick link up,a,b",  // pass 1
                                "a tick link up,a,b", "b tick link up,a,b",  // pass 2
                                "link join", "a stop", "b stop"));
  EXPECT_THAT(signals_.waits, ElementsAre(500, 500));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SupervisorTest, APartThatCannotStart_EndsTheRunBeforeTheLinkAndTheLaterParts) {
  FakeLink link(log_, 1);
  {
    Supervisor run(link, console_, signals_.Wait());
    run.Add(std::make_unique<RecordingPart>(log_, "a"));
    run.Add(std::make_unique<RecordingPart>(log_, "b", "cannot listen on 127.0.0.1:8080"));
    run.Add(std::make_unique<RecordingPart>(log_, "c"));
    EXPECT_EQ(run.Run(err_), exitcode::kConfig);
    EXPECT_THAT(log_, ElementsAre("a start", "b start"));
  }
  // Not stopped, but gone, the last added first: what a part started goes with it.
  EXPECT_THAT(log_, ElementsAre("a start", "b start", "c gone", "b gone", "a gone"));
  EXPECT_EQ(err_.str(), "pbxhost: cannot listen on 127.0.0.1:8080\n");
}

TEST_F(SupervisorTest, TheFirstSignalStopsTheLinkOnce_ItsEndIsWatchedClosely_AResizeIsNoStop) {
  FakeLink link(log_, 2);
  signals_.script = {SIGWINCH, 0, SIGTERM};
  Supervisor run(link, console_, signals_.Wait());
  run.Add(std::make_unique<RecordingPart>(log_, "a"));
  EXPECT_EQ(run.Run(err_), exitcode::kOk);
  EXPECT_THAT(log_, ElementsAre("a start", "link start", "a tick link up,a", "a tick link up,a",
                                "a stopping", "link stop", "a tick link up,a", "a tick link up,a",
                                "link join", "a stop"));
  EXPECT_THAT(signals_.waits, ElementsAre(500, 500, 500, 50));
}

TEST_F(SupervisorTest, ASecondSignalWhileTheLinkEnds_EndsTheProgramAtOnce) {
  const auto secondSignal = [this] {
    FakeLink link(log_, 1000);
    signals_.script = {SIGTERM, SIGINT};
    Supervisor run(link, console_, signals_.Wait());
    run.Run(err_);
  };
  EXPECT_EXIT(secondSignal(), ::testing::ExitedWithCode(exitcode::kInterrupted), "");
}

}  // namespace
}  // namespace pbx::host
