// The file and patch commands driven through tavlen-invoke, as the window calls them.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/file_commands.hpp"
#include "core/json.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/link_swap.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

// The hash apply_patch must reply with for a file whose whole content is the one letter x.
constexpr std::string_view kHashOfX = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

// Gives each test an opened workspace "proj" with two files: .env, 8 bytes long and protected, and
// a.txt, 6 bytes long and ordinary. The sizes and the list order in the expected replies depend on
// them.
class FileCommands : public tavlen::testing::InvokeTest<Json> {
protected:
    // The folder and files are made before the workspace is opened, since opening needs a path
    // that exists. The reply is the second line of output, and the id taken from it goes into the
    // calls built by line().
    FileCommands() {
        fs::create_directories(root());
        write(".env", "TOKEN=1\n");
        write("a.txt", "alpha\n");
        auto r = invoke("open_workspace_path\t" + Json{{"path", root().string()}}.dump() + "\n");
        id_ = Json::parse(r.lines.at(1))["ok"]["id"];
    }

    fs::path root() const { return dir_.path() / "proj"; }
    // Makes no parent folders, so a test that writes src/x.c has to create src first. The
    // temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next driver call.
    void write(const std::string& rel, const std::string& text) { std::ofstream(root() / rel, std::ios::binary) << text; }
    // A file that cannot be opened reads as empty text, the same as an empty file.
    std::string read(const std::string& rel) {
        std::ifstream in(root() / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // One call with the workspace id first among its arguments.
    std::string line(std::string_view name, const std::string& rest_of_args) {
        // The further arguments bring their own leading comma: for list_dir, rest_of_args of
        // ,"path":"" gives {"workspaceId":"<id>","path":""}. Nothing is escaped, so the caller
        // must pass valid JSON text.
        return fmt::format("{}\t{{\"workspaceId\":\"{}\"{}}}\n", name, id_, rest_of_args);
    }
    // The paths are a JSON array already written as text, such as ["b.txt"], and go in as they
    // are.
    std::string files_changed(const std::string& paths) {
        return fmt::format(R"(event {{"version":1,"event":{{"type":"files_changed","workspace_id":"{}","paths":{}}}}})",
                           id_, paths);
    }

    std::string id_;
};

// One run takes five calls, and a refused call must not stop the ones after it.
TEST_F(FileCommands, ReadsAndListsWithTheWorkspaceRules) {
    auto r = invoke(line("read_file", R"(,"path":".env")") + line("read_file", R"(,"path":"")") +
                 line("read_file", R"(,"path":"a.txt")") + "read_file\t{\"workspaceId\":\"nope\",\"path\":\"a.txt\"}\n" +
                 "read_file\t{\"workspaceId\":\"nope\"}\n");
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    // A protected file is still answered with its size, but its text is null and its hash is
    // empty, so no content leaks through either.
    EXPECT_EQ(r.lines[0], R"({"ok":{"path":".env","text":null,"binary":false,"too_large":false,"protected":true,"size":8,"hash":"","bom":false}})");
    // An empty path means the workspace root, which is a folder; that is why nothing stands
    // between the two colons.
    EXPECT_EQ(r.lines[1], R"({"error":{"code":"invalid_path","message":"invalid path: : is a folder"}})");
    EXPECT_EQ(Json::parse(r.lines[2])["ok"]["text"], "alpha\n");
    EXPECT_EQ(r.lines[3], R"({"error":{"code":"not_found","message":"workspace not found"}})");
    // Arguments that cannot be read give a bare string as the error, where a command that ran and
    // failed gives an object with a code and a message.
    EXPECT_EQ(r.lines[4], R"({"error":"invalid args `path` for command `read_file`: command read_file missing required key path"})");
}

TEST_F(FileCommands, ListsFoldersAndSearchesLiterally) {
    fs::create_directories(root() / "src");
    write("src/x.c", "int a = 1; // a.b\n");
    auto r = invoke(line("list_dir", R"(,"path":"")") + line("list_dir", R"(,"path":"a.txt")") +
                 line("search_files", R"(,"query":"a.b")"));
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    // Folders come before files, so src leads although .env and a.txt sort ahead of it by name.
    EXPECT_EQ(r.lines[0], R"({"ok":[{"name":"src","path":"src","is_dir":true,"size":0,"protected":false},)"
                          R"({"name":".env","path":".env","is_dir":false,"size":8,"protected":true},)"
                          R"({"name":"a.txt","path":"a.txt","is_dir":false,"size":6,"protected":false}]})");
    EXPECT_EQ(r.lines[1], R"({"error":{"code":"invalid_path","message":"invalid path: a.txt: not a folder"}})");
    EXPECT_EQ(r.lines[2], R"({"ok":{"too_large":0,"matches":[{"path":"src/x.c","line":1,"text":"int a = 1; // a.b"}],"truncated":false}})")
        << "the query is literal text: \".\" matches only a dot";
}

// Another process keeps exchanging a nested workspace folder and a link to an outside folder while the
// search panel searches: no reply shows a path or a line from outside.
TEST_F(FileCommands, SearchThroughAFolderSwappedForALinkShowsNothingOutside) {
    // The outside folder lies beside the workspace and not in it, so any hit from there has
    // crossed the root.
    const fs::path outside = dir_.path() / "elsewhere";
    testing::write_search_swap_folders(root() / "swap", outside);
    fs::create_directory_symlink(outside, root() / "alt");
    // One driver process stays open for all the searches, so they follow each other closely while
    // the folders are being swapped.
    testing::InvokeSession session(TAVLEN_INVOKE, dir_.path() / "data");
    const std::string args = Json{{"workspaceId", id_}, {"query", "needle"}}.dump();
    testing::LinkSwapper swapper(root() / "swap", root() / "alt", 1000);
    // Both kinds are counted. With the outside count alone, a search that found nothing at all
    // would pass as well.
    int outside_replies = 0, inside_replies = 0;
    while (!swapper.done()) {
        const std::string reply = session.call("search_files", args);
        if (reply.find("outside") != std::string::npos) ++outside_replies;
        if (reply.find("needle inside") != std::string::npos) ++inside_replies;
        // Tells the swapper that one more search has run.
        swapper.count_operation();
    }
    EXPECT_EQ(swapper.finish(), "");
    EXPECT_EQ(session.finish().exit_code, 0);
    EXPECT_EQ(outside_replies, 0);
    // At least one search must have met the real folder and read its file, or the zero above would
    // prove nothing.
    EXPECT_GT(inside_replies, 0);
}

// The workspace stays registered while its folder is first replaced by a file and then removed.
// Each state must give its own error, so the root has to be examined at the time of the call.
TEST_F(FileCommands, TheWorkspaceFolderIsCheckedOnEveryCall) {
    fs::rename(root(), dir_.path() / "moved");
    // Puts a regular file at the very path where the folder was.
    std::ofstream(root()) << "now a file";
    auto as_file = invoke(line("read_file", R"(,"path":"a.txt")"));
    fs::remove(root());
    auto gone = invoke(line("read_file", R"(,"path":"a.txt")"));
    ASSERT_EQ(as_file.lines.size(), 1u);
    ASSERT_EQ(gone.lines.size(), 1u);
    EXPECT_EQ(as_file.lines[0], fmt::format(R"({{"error":{{"code":"invalid_path","message":"not a folder: {}"}}}})",
                                            root().string()));
    EXPECT_EQ(gone.lines[0],
              fmt::format(R"({{"error":{{"code":"not_found","message":"does not exist: {}"}}}})", root().string()));
}

// Five calls give nine lines: four are announced and print an event before their reply, and the
// one with unreadable arguments prints its reply alone.
TEST_F(FileCommands, ApplyAnnouncesEveryAttemptPastItsArguments) {
    auto r = invoke(line("apply_patch", R"(,"changes":[])") +
                 "apply_patch\t{\"workspaceId\":\"nope\",\"changes\":[{\"path\":\"./b.txt\",\"new_content\":\"x\"}]}\n" +
                 line("apply_patch", R"(,"changes":[["b.txt",null,"x"]])") +
                 line("apply_patch", R"(,"changes":[{"path":"c.txt","expected_hash":null}])") +
                 line("apply_patch", R"(,"changes":[{"path":"b.txt","new_content":"y"}])"));
    ASSERT_EQ(r.lines.size(), 9u) << r.err;
    // Even an empty change set is announced, with an empty list of paths, before it is refused.
    EXPECT_EQ(r.lines[0], files_changed("[]"));
    EXPECT_EQ(r.lines[1], R"({"error":{"code":"invalid_path","message":"invalid path: the patch changes nothing"}})");
    // The event repeats the workspace id and the path as they were sent, so it names an unknown
    // workspace and keeps the leading "./".
    EXPECT_EQ(r.lines[2], R"(event {"version":1,"event":{"type":"files_changed","workspace_id":"nope","paths":["./b.txt"]}})");
    EXPECT_EQ(r.lines[3], R"({"error":{"code":"not_found","message":"workspace not found"}})");
    EXPECT_EQ(r.lines[4], files_changed(R"(["b.txt"])"));
    EXPECT_EQ(r.lines[5], fmt::format(R"({{"ok":{{"hashes":["{}"]}}}})", kHashOfX));
    EXPECT_EQ(r.lines[6], R"({"error":"invalid args `changes` for command `apply_patch`: missing field `new_content`"})")
        << "no event for a call whose arguments cannot be read";
    EXPECT_EQ(r.lines[7], files_changed(R"(["b.txt"])"));
    // The third call created b.txt. This change gives no expected hash, which stands for a new
    // file, so the existing one is a conflict and keeps its "x".
    EXPECT_EQ(r.lines[8], R"({"error":{"code":"conflict","message":"b.txt already exists"}})");
    EXPECT_EQ(read("b.txt"), "x");
}

// A change that names its path twice, or changes that are no list, are refused whole: neither path is
// written, nothing is announced, and the next line is served.
TEST_F(FileCommands, ApplyRefusesAKeyGivenTwice) {
    // The repeated key is tried inside a change and then among the command's own arguments; the
    // third call sends one object where a list belongs.
    auto r = invoke(line("apply_patch", R"(,"changes":[{"path":"n.txt","path":"m.txt","new_content":"x"}])") +
                 line("apply_patch", R"(,"changes":[],"changes":[{"path":"m.txt","new_content":"x"}])") +
                 line("apply_patch", R"(,"changes":{"path":"m.txt","new_content":"x"})") +
                 line("read_file", R"(,"path":"a.txt")"));
    // Four calls and four lines leave no room for an event.
    ASSERT_EQ(r.lines.size(), 4u) << r.err;
    EXPECT_EQ(r.lines[0], R"({"error":"invalid args `changes` for command `apply_patch`: duplicate field `path`"})");
    EXPECT_EQ(r.lines[1], R"({"error":"invalid args `changes` for command `apply_patch`: duplicate field `changes`"})");
    EXPECT_EQ(r.lines[2], R"({"error":"invalid args `changes` for command `apply_patch`: invalid type: map, expected a sequence"})");
    EXPECT_EQ(Json::parse(r.lines[3])["ok"]["text"], "alpha\n");
    EXPECT_FALSE(fs::exists(root() / "n.txt"));
    EXPECT_FALSE(fs::exists(root() / "m.txt"));
}

// The change set mixes both written forms, an object that edits a.txt and an array that adds a
// file in a folder not yet there.
TEST_F(FileCommands, PreviewShowsTheDiffAndWritesNothing) {
    // The \n inside the raw string stays a JSON escape, so the call remains on one line. The
    // expected hash is deliberately no real hash: a preview shows the diff without matching it.
    auto r = invoke(line("preview_patch", fmt::format(R"(,"changes":[{{"path":"a.txt","expected_hash":"{}","new_content":"beta\n"}},["new/n.txt",null,"n\n"]],"createFolders":true)",
                                                   "ignored")));
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    const Json files = Json::parse(r.lines[0])["ok"]["files"];
    ASSERT_EQ(files.size(), 2u) << r.lines[0];
    EXPECT_EQ(files[0]["path"], "a.txt");
    EXPECT_EQ(files[0]["is_new"], false);
    // Replacing the line alpha with beta counts as one line added and one removed.
    EXPECT_EQ(files[0]["additions"], 1);
    EXPECT_EQ(files[0]["deletions"], 1);
    EXPECT_EQ(files[0]["read_only"], false);
    EXPECT_EQ(files[1]["is_new"], true);
    // createFolders only lets the preview accept the missing folder; it must not create it.
    EXPECT_FALSE(fs::exists(root() / "new"));
    EXPECT_EQ(read("a.txt"), "alpha\n");
}

// Calls the reader directly, since the position in the text that its errors carry is not part of
// the command's reply.
TEST(FileChangeReading, ObjectAndArrayForms) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    // Columns count from 1 and mark where reading stopped. In {"path":"a"} the missing field is
    // noticed at the closing brace, column 12; a repeated key is reported at its closing quote,
    // column 18. An array may have three or four elements, though the message for a short one
    // speaks of 4.
    const Case cases[] = {
        {R"({"path":"a","new_content":"x","other":1})", ""},
        {R"({"path":"a","new_content":"x","expected_hash":null,"byte_order_mark":null})", ""},
        {R"(["a",null,"x"])", ""},
        {R"(["a","h","x",true])", ""},
        {R"({"path":"a"})", "missing field `new_content` at line 1 column 12"},
        {R"({"path":"a","new_content":null})", "invalid type: null, expected a string at line 1 column 30"},
        {R"({"path":"a","path":"b","new_content":"x"})", "duplicate field `path` at line 1 column 18"},
        {R"(["a",null])", "invalid length 2, expected struct FileChange with 4 elements at line 1 column 10"},
        {R"(["a",null,"x",true,1])", "trailing characters at line 1 column 20"},
        {R"("a")", "invalid type: string \"a\", expected struct FileChange at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto v = core::json::parse(c.json);
        // Each text must parse, the one with a repeated key included, so the refusals below come
        // from read_file_change and not from the parser.
        ASSERT_TRUE(v) << c.json;
        auto r = read_file_change(*v);
        // A successful read is turned into empty text, so one comparison serves both kinds of
        // case.
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace tavlen::app
