// An edit that the user's hook asks a person's consent for, in the CLI's
// classic view (no alternate screen), through the built daemon and the real
// claude CLI, both runners: the model reads a file, then edits it; no one
// consents, so the file stays as it was, and the model's own words come back
// exactly, whole and then streamed on one key, each followed by the key's
// next call. None of the CLI's lines (its collapsed "Read 1 file" row, the
// refused call's) is answer text.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/cli_reply.hpp"
#include "support/mock_messages_api.hpp"
#include "support/user_hooks.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNotes = "The old words of the notes.\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ClassicEditThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  ClassicEditThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }

  // The model's blocks, as each runner gives them.
  void expect_texts(const CliReply& r, const std::vector<std::string>& blocks) const {
    expect_model_blocks(r, blocks, pty());
  }

  MockMessagesApi api_{{.event_delay = 5ms}};
};

TEST_P(ClassicEditThroughRealCli, ARefusedEditGivesTheModelsWordsAlone) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  const std::string ask = asks_consent("A person must approve");
  Json settings = {
      {"skipDangerousModePermissionPrompt", true},
      {"hooks",
       {{"PreToolUse",
         hooks_of(write_hook(env.home() / "hooks", "ask", hook_says("", 0, ask)), "Edit")}}}};
  std::ofstream(env.home() / ".claude" / "settings.json", std::ios::binary) << dump_json(settings);
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));
  const fs::path notes = env.work() / "notes.txt";
  std::ofstream(notes, std::ios::binary) << kNotes;

  const std::vector<std::string> blocks = {"Reading it.", "Editing it.", "It is edited."};
  MockAnswer read = MockAnswer::call_builtin("Read", {{"file_path", notes.string()}}, "");
  read.lead = blocks[0];
  MockAnswer edit = MockAnswer::call_builtin("Edit",
                                             {{"file_path", notes.string()},
                                              {"old_string", "The old words"},
                                              {"new_string", "The new words"}},
                                             blocks[2]);
  edit.lead = blocks[1];
  // The model's last words at a model's pace.
  api_.when_prompt_has("EDITCASE", MockAnswer::then_call(std::move(read), paced(std::move(edit))));
  api_.when_prompt_has("NEXTCALL", MockAnswer::say("The answer is 42."));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam(), kClassicViewEnv}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const std::string key = "classic-edit";
  int n = 0;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::string marker = "EDITCASE" + std::to_string(n++) + "Q";
    const CliReply r = call_cli(daemon.port(), cli_ask(marker + ": edit the notes"), key, stream);
    ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
    EXPECT_TRUE(r.ended) << r.body;
    EXPECT_TRUE(r.tools.empty()) << r.body;
    expect_texts(r, blocks);
    EXPECT_EQ(read_file(notes), kNotes);
    const CliReply next =
        call_cli(daemon.port(), cli_ask("NEXTCALL: one more question"), key, false);
    ASSERT_EQ(next.status, 200u) << next.body;
    expect_texts(next, {"The answer is 42."});
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, ClassicEditThroughRealCli,
                         ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
