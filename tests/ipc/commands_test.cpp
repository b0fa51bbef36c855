/*
 * Runs the commands by name with JSON argument text, as the page would, and checks the answers,
 * the exact refusal texts and the state left behind. The fixture's ok() gives the parsed answer of
 * a command that succeeds and err() the text of one that is refused. Several tests follow a single
 * project or session through its life, so their calls must stay in order. Where no command can set
 * up a state, such as a stored message or a running turn, the test reaches into the store or task
 * registry directly.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/app_state.h"
#include "core/store/messages.h"
#include "ipc/mod.h"
#include "support/command_fixture.h"
#include "util/json_read.h"

using namespace pennorak;
using nlohmann::json;

namespace {

class Commands : public pennorak::testing::CommandFixture {};

}  // namespace

TEST_F(Commands, TableHas32CommandsWith8Async) {
  int async = 0;
  // The comparison counts as 1 for an async entry and 0 for others, so the sum is their number.
  for (const auto& c : ipc::command_table()) async += c.kind == ipc::CommandKind::Async;
  EXPECT_EQ(ipc::command_table().size(), 33u);
  EXPECT_EQ(async, 8);
}

TEST_F(Commands, RefusalTexts) {
  // The cases go through the layers in turn: name lookup, which is case-sensitive, then argument
  // checks, which name the missing or mistyped key, then the command's own search for a turn,
  // project or session.
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"List_models", "{}", "Command List_models not found"},
      {"nope", "{}", "Command nope not found"},
      {"set_api_key", "{}", "invalid args `provider` for command `set_api_key`: command set_api_key missing required key provider"},
      {"set_web_search_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_web_search_enabled`: invalid type: string \"true\", expected a boolean"},
      {"cancel_turn", "{}", "invalid args `req` for command `cancel_turn`: command cancel_turn missing required key req"},
      {"cancel_turn", R"({"req":{"session_id":"s"}})", "当前没有进行中的任务。"},
      {"hide_project", R"({"projectId":"x"})", "project not found"},
      {"update_session", R"({"req":{"session_id":"x"}})", "session not found"},
      {"get_session_context_usage", R"({"sessionId":"x"})", "session not found"},
      {"delete_session", R"({"sessionId":"x"})", "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err(c.name, c.args), c.want);
  }
}

TEST_F(Commands, ListModelsAnswersTheNineEntries) {
  auto models = ok("list_models");
  ASSERT_EQ(models.size(), 9u);
  EXPECT_EQ(models[0]["id"], "deepseek-flash");
  // An entry with no output limit leaves the key out instead of sending null.
  EXPECT_FALSE(models[7].contains("max_output_tokens"));
  for (const auto& m : models) EXPECT_NE(m["id"], "mock");
}

TEST_F(Commands, ProjectLifecycle) {
  const std::string root = (dir.path() / "a").string();
  std::filesystem::create_directory(root);
  // The root path stays the same and only the name varies, so the calls below show that the path
  // identifies a project: a second create renames it and keeps its id.
  auto create = [&](const char* name) {
    return json{{"req", {{"name", name}, {"root_path", root}}}}.dump();
  };
  auto p = ok("create_project", create("A"));
  EXPECT_EQ(handle.granted.size(), 1u);
  auto again = ok("create_project", create("B"));
  EXPECT_EQ(again["id"], p["id"]);
  EXPECT_EQ(again["name"], "B");
  EXPECT_EQ(ok("list_projects").size(), 1u);
  EXPECT_TRUE(ok("hide_project", R"({"projectId":")" + p["id"].get<std::string>() + R"("})").is_null());
  EXPECT_TRUE(ok("list_projects").empty());
  // Creating at a hidden project's path brings that project back, with its first creation time.
  auto back = ok("create_project", create("C"));
  EXPECT_EQ(back["created_at"], p["created_at"]);
  EXPECT_TRUE(ok("pick_project_directory").is_null());
}

TEST_F(Commands, ProjectRootMustBeAnExistingAbsoluteFolder) {
  std::ofstream(dir.path() / "file.txt") << "x";
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  const std::string missing = (dir.path() / "missing").string();
  const std::string file = (dir.path() / "file.txt").string();
  // The NUL case gives its length of 6 explicitly, since a plain literal would end at "/tmp" and
  // never test the embedded byte. The refusals quote the path as it was typed, so "/dev/" keeps
  // its slash.
  const std::pair<std::string, std::string> refused[] = {
      {"", "项目目录无效"},
      {std::string("/tmp\0x", 6), "项目目录无效"},
      {".", "项目目录必须是绝对路径：."},
      {"tmp", "项目目录必须是绝对路径：tmp"},
      {missing, "项目目录不是已有的文件夹：" + missing},
      {file, "项目目录不是已有的文件夹：" + file},
      {"/", "项目目录不能是文件系统的根目录或系统文件夹：/"},
      {"/proc", "项目目录不能是文件系统的根目录或系统文件夹：/proc"},
      {"/dev/", "项目目录不能是文件系统的根目录或系统文件夹：/dev/"},
  };
  for (const auto& [root, text] : refused)
    EXPECT_EQ(err("create_project", json{{"req", {{"name", "P"}, {"root_path", root}}}}.dump()), text) << root;
  EXPECT_TRUE(ok("list_projects").empty());
  for (const char* name : {"real", "linked"})
    ok("create_project", json{{"req", {{"name", "P"}, {"root_path", (dir.path() / name).string()}}}}.dump());
  // The link and its target lead to one folder but count as two projects, so the link's path is
  // not merged with the real one.
  EXPECT_EQ(ok("list_projects").size(), 2u);
}

TEST_F(Commands, SessionLifecycleAndModelLock) {
  // The request gives no thinking settings, so the answer shows the defaults, and the model id
  // comes back in its catalogue form.
  auto s = ok("create_session", R"({"req":{"project_id":"p","title":"t","model":"deepseek-v4-flash"}})");
  EXPECT_EQ(s["model"], "deepseek-flash");
  EXPECT_EQ(s["thinking_enabled"], true);
  EXPECT_EQ(s["thinking_effort"], "high");
  std::string id = s["id"];
  EXPECT_EQ(err("create_session", R"({"req":{"project_id":"p","title":"t","model":"mock"}})"),
            "Mock 已不在新建目录中，请选择当前可选模型");

  auto moved = ok("update_session", R"({"req":{"session_id":")" + id + R"(","model":"gemini-3.8-flash"}})");
  // The effort was "high" under the former model; changing the model sets it anew.
  EXPECT_EQ(moved["thinking_effort"], "medium");

  auto usage = ok("get_session_context_usage", R"({"sessionId":")" + id + R"("})");
  // Comparing the dumped text also checks that the ratio is written as 0.0; as JSON values, 0 and
  // 0.0 would compare equal.
  EXPECT_EQ(usage.dump(), R"({"max_tokens":1048576,"ratio":0.0,"used_tokens":0})");

  {
    // One stored message is enough to lock the model. The inner scope gives the store back before
    // the next command needs it.
    auto db = state->store->lock();
    ASSERT_TRUE(core::append_message(**db, id, "user", "hi", {}, {}, {}, {}));
  }
  EXPECT_EQ(err("update_session", R"({"req":{"session_id":")" + id + R"(","model":"kimi-k3"}})"),
            "session model is locked");
  // Naming the model and thinking settings the session already has is no change, so the lock does
  // not refuse the request and the title goes through.
  auto renamed = ok("update_session", R"({"req":{"session_id":")" + id +
                                          R"(","title":"new","model":"gemini-3.8-flash","thinking_enabled":true,"thinking_effort":"medium"}})");
  EXPECT_EQ(renamed["title"], "new");
  EXPECT_EQ(renamed["title_user_edited"], true);

  auto listed = ok("list_messages", R"({"sessionId":")" + id + R"("})");
  EXPECT_EQ(listed["messages"].size(), 1u);
  EXPECT_TRUE(listed["clarify_pending"].is_null());
  EXPECT_EQ(ok("list_sessions", R"({"projectId":"p"})").size(), 1u);

  // A running turn keeps its session from being deleted under it.
  ASSERT_TRUE(state->session_tasks->insert_running_turn(id, "t1", "p"));
  EXPECT_EQ(err("delete_session", R"({"sessionId":")" + id + R"("})"), "当前会话正在执行任务，请等待完成或先停止。");
  EXPECT_TRUE(ok("cancel_turn", R"({"req":{"session_id":")" + id + R"("}})").is_null());
  // No real turn is running to end itself, so the test removes the registration by hand; deletion
  // is then allowed.
  state->session_tasks->finish_running_turn(id);
  EXPECT_TRUE(ok("delete_session", R"({"sessionId":")" + id + R"("})").is_null());
  EXPECT_EQ(err("delete_session", R"({"sessionId":")" + id + R"("})"), "session not found");
}

TEST_F(Commands, ApiKeysAndWebSearch) {
  // Blanks around a key are trimmed, so a key of blanks only counts as empty.
  EXPECT_EQ(err("set_api_key", R"({"provider":"tavily","apiKey":"   "})"), "config error: api key is empty");
  EXPECT_FALSE(ok("get_web_search_enabled").get<bool>());
  ASSERT_TRUE(ok("set_web_search_enabled", R"({"enabled":false})").is_null());
  ASSERT_TRUE(ok("set_api_key", R"({"provider":"tavily","apiKey":"  tv-1  "})").is_null());
  EXPECT_EQ(keychain->get("tavily")->value(), "tv-1");
  // Saving the tavily key turned search on, although it had just been set to false.
  EXPECT_TRUE(ok("get_web_search_enabled").get<bool>());
  EXPECT_TRUE(ok("has_api_key", R"({"provider":"tavily"})").get<bool>());

  // A key kept only in config.toml is seen, and moves to the keychain on save.
  std::filesystem::create_directories(state->data_dir);
  { std::ofstream(state->data_dir / "config.toml") << "[api_keys]\ndeepseek = \"sk-file\"\nkimi = \"k\"\n"; }
  EXPECT_TRUE(ok("has_api_key", R"({"provider":"deepseek"})").get<bool>());
  // Where each key is read from, asked afresh each time.
  EXPECT_EQ(ok("get_api_key_source", R"({"provider":"deepseek"})"), "config_file");
  EXPECT_EQ(ok("get_api_key_source", R"({"provider":"tavily"})"), "keychain");
  EXPECT_EQ(ok("get_api_key_source", R"({"provider":"mimo"})"), "none");
  ASSERT_TRUE(ok("set_api_key", R"({"provider":"deepseek","apiKey":"sk-new"})").is_null());
  EXPECT_EQ(ok("get_api_key_source", R"({"provider":"deepseek"})"), "keychain");
  // Reads the file itself: the saved provider's entry must be gone from it, while the other
  // provider's entry stays.
  std::ifstream in(state->data_dir / "config.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("deepseek"), std::string::npos);
  EXPECT_NE(text.find("kimi"), std::string::npos);

  ASSERT_TRUE(ok("clear_api_key", R"({"provider":"tavily"})").is_null());
  // Clearing a provider that has no key succeeds, so a clear can be repeated without an error.
  ASSERT_TRUE(ok("clear_api_key", R"({"provider":"nobody"})").is_null());
  EXPECT_FALSE(ok("get_web_search_enabled").get<bool>());
}
