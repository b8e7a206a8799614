// The workspace views in the program's own window under Xvfb, on the real core: a folder made by the
// test is opened from the home page, its tree, a file, a search and an edit's preview are shown and the
// edit reaches the disk; in a real repository, a changed file is staged and committed from the git view.
// Each view is kept as a picture in the artifacts folder.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/window/gui_page_fixture.hpp"
#include "testing/capable_model.hpp"
#include "testing/git_fixture.hpp"
#include "testing/inotify_watches.hpp"
#include "testing/gui.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::gui::wait_until;

using gui_page::kPatience;
using gui_page::open_folder;
using gui_page::Page;
using gui_page::read_text;
using gui_page::run_program;
using gui_page::write_text;

TEST(ProgramWorkspace, ShowsTheTreeAFileASearchAndAnEditsPreview) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    tavlen::testing::TempDir projects;
    const fs::path root = projects.path() / "harbor";
    write_text(root / "README.md", "# Harbor\n\nBoats and the tides they wait for.\n");
    write_text(root / "src/main.cpp",
               "#include <cstdio>\n\nint main() {\n    std::puts(\"ahoy\");\n    return 0;\n}\n");
    write_text(root / "src/tides.py",
               "def high_water(hour):\n    return hour % 12 == 6\n\n\nHARBOR_DEPTH = 14\n");
    write_text(root / ".env", "HARBOR_TOKEN=not-for-the-page\n");

    const int code = run_program(data.path(), [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, root));
        // The tree lists the folder's top level, with the secret file marked.
        ASSERT_TRUE(page.wait_for_element(".tree-item[data-path=\"README.md\"]"));
        ASSERT_TRUE(page.wait_for_element(".tree-item[data-path=\"src\"]"));
        EXPECT_TRUE(page.wait_for_element(".tree-item[data-path=\".env\"] .tag.protected"));
        page.snapshot("window-file-tree.png");

        // Opening a folder lists it; clicking a file shows its text, coloured as C++.
        ASSERT_TRUE(page.click(".tree-item[data-path=\"src\"]"));
        ASSERT_TRUE(page.click(".tree-item[data-path=\"src/main.cpp\"]"));
        ASSERT_TRUE(
            page.wait_for("find('.viewer[data-path=\"src/main.cpp\"] .cm-content', null)"
                          "?.textContent.includes('std::puts(\"ahoy\");')"));
        EXPECT_TRUE(page.wait_for("document.querySelector('.viewer .cm-content .tok-keyword')"));
        page.snapshot("window-file-viewer.png");

        // A search finds the line; its result opens the file with that line marked.
        ASSERT_TRUE(page.click("[role=tab]", "Search"));
        ASSERT_TRUE(page.type("[aria-label=\"Search text\"]", "HARBOR_DEPTH"));
        ASSERT_TRUE(page.click(".search-form button[type=submit]"));
        ASSERT_TRUE(page.click(".search-hit", "src/tides.py:5HARBOR_DEPTH = 14"));
        ASSERT_TRUE(
            page.wait_for("find('.viewer[data-path=\"src/tides.py\"] .cm-marked-line', null)"
                          "?.textContent === 'HARBOR_DEPTH = 14'"));
        page.snapshot("window-search.png");

        // An edit is previewed as a diff and, once applied, is the file on disk.
        const std::string edited =
            "def high_water(hour):\n    return hour % 12 == 6\n\n\nHARBOR_DEPTH = 15\n";
        ASSERT_TRUE(page.click(".viewer-head button", "Edit"));
        ASSERT_TRUE(page.type_code(".cm-content[aria-label=\"New text\"]", edited));
        ASSERT_TRUE(page.click(".viewer-head button", "Review changes"));
        ASSERT_TRUE(
            page.wait_for("find('.diff-file[data-path=\"src/tides.py\"] .cm-line.cm-diff-add', null)"
                          "?.textContent === '+HARBOR_DEPTH = 15'"));
        EXPECT_EQ(page.text_of(".diff-file .cm-line.cm-diff-del"), "-HARBOR_DEPTH = 14");
        EXPECT_TRUE(page.wait_for("document.querySelector('.diff-file .cm-diff-add .tok-number')"));
        page.snapshot("window-change-preview.png");
        ASSERT_TRUE(page.click(".preview .viewer-head button", "Apply"));
        ASSERT_TRUE(
            page.wait_for("find('.viewer[data-path=\"src/tides.py\"] .cm-content', null)"
                          "?.textContent.includes('HARBOR_DEPTH = 15')"));
        EXPECT_EQ(read_text(root / "src/tides.py"), edited);
    });
    EXPECT_EQ(code, 0);
}

// What changes on disk while the window is open reaches the views: the viewer on F5 or the Refresh
// button, an edit in progress as a notice with "Reload" and "Keep mine". Then the zoom and the
// workspace shown (at its chats) come back after a restart, and "Show in file manager" without a file
// manager says so.
TEST(ProgramCurrentViews, FollowDiskChangesKeepEditsAndComeBackAfterARestart) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    tavlen::testing::TempDir projects;
    const fs::path root = projects.path() / "almanac";
    const fs::path notes = root / "notes.txt";
    write_text(notes, "first line\n");
    write_text(root / "README.md", "# Almanac\n");
    const std::string viewer = "find('.viewer[data-path=\"notes.txt\"] .cm-content', null)?.textContent";
    const std::string editor = "find('.cm-content[aria-label=\"New text\"]', null)?.textContent";
    const std::string notice =
        "find('.notice[role=alert] span', 'This file changed on disk since you started editing it.')";
    std::string workspace_hash;

    int code = run_program(data.path(), [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, root));
        workspace_hash = page.eval("return location.hash").get<std::string>();
        ASSERT_TRUE(page.click(".tree-item[data-path=\"notes.txt\"]"));
        ASSERT_TRUE(page.wait_for(viewer + " === 'first line'"));

        // Changed outside: F5 reads it again.
        write_text(notes, "second line\n");
        page.key(GDK_KEY_F5);
        ASSERT_TRUE(page.wait_for(viewer + " === 'second line'"));

        // Changed outside during an edit: the notice, and "Reload" takes the disk's text.
        ASSERT_TRUE(page.click(".viewer-head button", "Edit"));
        ASSERT_TRUE(page.type_code(".cm-content[aria-label=\"New text\"]", "typed line\n"));
        write_text(notes, "third line\n");
        ASSERT_TRUE(page.click(".ws-head button[aria-label=Refresh]"));
        ASSERT_TRUE(page.wait_for(notice));
        page.snapshot("window-edit-changed-on-disk.png");
        page.eval("document.documentElement.dataset.theme = 'dark'; return 1");
        page.snapshot("window-edit-changed-on-disk-dark.png");
        page.eval("document.documentElement.dataset.theme = 'light'; return 1");
        ASSERT_TRUE(page.click(".notice button", "Reload"));
        ASSERT_TRUE(page.wait_for(editor + " === 'third line' && !" + notice));

        // Again, and "Keep mine" keeps the typed text; the review compares it with the new disk text.
        ASSERT_TRUE(page.type_code(".cm-content[aria-label=\"New text\"]", "mine again\n"));
        write_text(notes, "fourth line\n");
        page.key(GDK_KEY_F5);
        ASSERT_TRUE(page.click(".notice button", "Keep mine"));
        ASSERT_TRUE(page.wait_for(editor + " === 'mine again' && !" + notice));
        ASSERT_TRUE(page.click(".viewer-head button", "Review changes"));
        ASSERT_TRUE(
            page.wait_for("find('.diff-file .cm-line.cm-diff-del', null)?.textContent === '-fourth line'"));
        EXPECT_EQ(page.text_of(".diff-file .cm-line.cm-diff-add"), "+mine again");
        ASSERT_TRUE(page.click(".preview .viewer-head button", "Apply"));
        ASSERT_TRUE(page.wait_for("find('.viewer .saved', 'Your changes were saved.')"));
        EXPECT_EQ(read_text(notes), "mine again\n");

        // Without any program for folders, the button says so in words.
        if (GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE)) {
            g_object_unref(handler);
        } else {
            ASSERT_TRUE(page.click(".ws-head button", "Show in file manager"));
            ASSERT_TRUE(page.wait_for(
                "find('.ws-head .float-error span', 'No file manager is installed to show this folder.')"));
        }

        // Ctrl+= zooms the whole window one step.
        page.key(GDK_KEY_equal, GDK_CONTROL_MASK);
        ASSERT_TRUE(wait_until([&] { return page.zoom() > 1.05; }, kPatience));
        EXPECT_DOUBLE_EQ(page.zoom(), 1.1);
    });
    ASSERT_EQ(code, 0);

    // Started again: the workspace that was open is shown at its chats (it has none, so their list and
    // the way to start one), with its views one click away, at the zoom it had.
    code = run_program(data.path(), [&](const Page& page) {
        ASSERT_TRUE(page.wait_for("location.hash === " + Page::quoted(workspace_hash + "/chats") +
                                  " && find('.ws-nav a[aria-current=page]', 'Chats')"));
        ASSERT_TRUE(wait_until([&] { return page.zoom() > 1.05; }, kPatience));
        EXPECT_DOUBLE_EQ(page.zoom(), 1.1);
        page.snapshot("window-restarted.png");
    });
    EXPECT_EQ(code, 0);
}

// Every round makes calls of the page that are answered from the runtime's threads while the page
// makes more; answers that were released on those threads once brought the window down.
TEST(ProgramEditCycles, OpensEditsAndCancelsFilesTwoHundredTimes) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    tavlen::testing::TempDir projects;
    const fs::path root = projects.path() / "orchard";
    const std::string files[] = {"apples.txt", "pears.txt"};
    for (const auto& name : files) write_text(root / name, "the " + name + " row\n");

    const int code = run_program(data.path(), [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, root));
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string& name = files[round % 2];
            const std::string viewer = "find('.viewer[data-path=\"" + name + "\"] .cm-content', null)";
            ASSERT_TRUE(page.click(".tree-item[data-path=\"" + name + "\"]"));
            ASSERT_TRUE(page.wait_for(viewer + "?.textContent === 'the " + name + " row'"));
            ASSERT_TRUE(page.click(".viewer-head button", "Edit"));
            ASSERT_TRUE(page.wait_for_element(".cm-content[aria-label=\"New text\"]"));
            ASSERT_TRUE(page.click(".viewer-head button", "Cancel"));
            ASSERT_TRUE(page.wait_for("!document.querySelector('.editor') && " + viewer));
        }
    });
    EXPECT_EQ(code, 0);
}

TEST(ProgramGit, StagesAndCommitsAChangedFileFromTheGitView) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::GitSandbox git;
    const fs::path repo = git.make_repo("ledger");
    git.commit_file(repo, "src/app.js", "export function total(items) {\n  return items.length;\n}\n",
                    "Start the ledger");
    git.write(
        repo, "src/app.js",
        "export function total(items) {\n  return items.reduce((sum, item) => sum + item.amount, 0);\n}\n");
    ASSERT_EQ(git.git(repo, {"status", "--porcelain"}), " M src/app.js\n");

    const int code = run_program(git.root() / "data", [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, repo));
        ASSERT_TRUE(page.click(".ws-head a.button", "Git"));

        // The changed file is listed; its diff shows the new line, coloured as JavaScript.
        const std::string row = "section[aria-label=\"Changes\"] li[data-path=\"src/app.js\"]";
        ASSERT_TRUE(page.click(row + " .git-file"));
        ASSERT_TRUE(
            page.wait_for("find('.git-diff .cm-line.cm-diff-add', null)?.textContent === "
                          "'+  return items.reduce((sum, item) => sum + item.amount, 0);'"));
        EXPECT_TRUE(page.wait_for("document.querySelector('.git-diff .cm-diff-add .tok-keyword')"));
        page.snapshot("window-git-diff.png");
        page.eval("document.documentElement.dataset.theme = 'dark'; return 1");
        page.snapshot("window-git-diff-dark.png");
        page.eval("document.documentElement.dataset.theme = 'light'; return 1");

        // Staged with the row's own button, then committed with a typed message.
        ASSERT_TRUE(page.click(row + " button", "Stage"));
        ASSERT_TRUE(page.wait_for_element("section[aria-label=\"Staged\"] li[data-path=\"src/app.js\"]"));
        ASSERT_TRUE(page.type("textarea[aria-label=\"Commit message\"]", "Total the amounts"));
        ASSERT_TRUE(page.click(".git-commit button[type=submit]"));
        ASSERT_TRUE(page.wait_for("find('.git-notice', null)?.textContent.startsWith('Committed ')"));
        ASSERT_TRUE(page.wait_for("find('.git-log .git-subject', 'Total the amounts')"));
        EXPECT_TRUE(page.wait_for("!document.querySelector('.git-files')"));
        page.snapshot("window-git-committed.png");
    });
    EXPECT_EQ(code, 0);

    EXPECT_EQ(git.git(repo, {"status", "--porcelain"}), "");
    EXPECT_EQ(git.git(repo, {"log", "-1", "--format=%s"}), "Total the amounts\n");
    EXPECT_EQ(git.git(repo, {"show", "HEAD:src/app.js"}), read_text(repo / "src/app.js"));
}

// Changes made from a terminal while the window shows the workspace reach its views by themselves: a
// file created outside appears in the file tree, a commit made outside in the git view's log, with no
// key pressed and no focus change (the page counts focus events). How long each took is printed.
TEST(ProgramOutsideChanges, FileAndCommitMadeOutsideAppearWithoutFocusOrRefresh) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::GitSandbox git;
    const fs::path repo = git.make_repo("tides");
    git.commit_file(repo, "README.md", "# Tides\n", "Start the tides");
    const auto seen_within = [](const Page& page, const std::string& condition) {
        const auto start = std::chrono::steady_clock::now();
        const bool seen = page.wait_for(condition);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("shown %lld ms after the change: %s\n", static_cast<long long>(took.count()), condition.c_str());
        return seen;
    };

    const int code = run_program(git.root() / "data", [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, repo));
        ASSERT_TRUE(page.wait_for_element(".tree-item[data-path=\"README.md\"]"));
        page.eval("window.__focusEvents = 0; window.addEventListener('focus', () => window.__focusEvents++); return 1");

        write_text(repo / "harbor.txt", "high water at six\n");
        EXPECT_TRUE(seen_within(page, "document.querySelector('.tree-item[data-path=\"harbor.txt\"]')"));
        page.snapshot("window-outside-file.png");

        ASSERT_TRUE(page.click(".ws-head a.button", "Git"));
        ASSERT_TRUE(page.wait_for("find('.git-log .git-subject', 'Start the tides')"));
        git.git(repo, {"add", "harbor.txt"});
        git.git(repo, {"commit", "-q", "-m", "Note the high water"});
        EXPECT_TRUE(seen_within(page, "find('.git-log .git-subject', 'Note the high water')"));
        page.snapshot("window-outside-commit.png");
        EXPECT_EQ(page.eval("return window.__focusEvents"), json(0));
    });
    EXPECT_EQ(code, 0);
}

// The workspace's folder deleted shows as gone in the tree, as the focus would show it; a folder made
// again at its path is followed from then on, with no focus or F5 either.
TEST(ProgramOutsideChanges, ARootDeletedShowsAsGoneAndOneMadeAgainIsFollowed) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    tavlen::testing::TempDir projects;
    const fs::path root = projects.path() / "lighthouse";
    write_text(root / "README.md", "# Lighthouse\n");

    const int code = run_program(data.path(), [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, root));
        ASSERT_TRUE(page.wait_for_element(".tree-item[data-path=\"README.md\"]"));
        page.eval("window.__focusEvents = 0; window.addEventListener('focus', () => window.__focusEvents++); return 1");

        fs::remove_all(root);
        EXPECT_TRUE(page.wait_for("find('.tree.root > .field-error', " + Page::quoted("does not exist: " + root.string()) + ")"));
        page.snapshot("window-root-gone.png");

        write_text(root / "beacon.txt", "lit\n");
        EXPECT_TRUE(page.wait_for("document.querySelector('.tree-item[data-path=\"beacon.txt\"]')"));
        write_text(root / "keepers" / "log.txt", "all quiet\n");
        ASSERT_TRUE(page.click(".tree-item[data-path=\"keepers\"]"));
        write_text(root / "keepers" / "night.txt", "storm\n");
        EXPECT_TRUE(page.wait_for("document.querySelector('.tree-item[data-path=\"keepers/night.txt\"]')"));
        EXPECT_EQ(page.eval("return window.__focusEvents"), json(0));
    });
    EXPECT_EQ(code, 0);
}

// A workspace of 60,000 folders opens and shows its tree while its watches are still being put in place
// off the window's thread: when the tree shows, the watch holds a small part of the watches it ends
// with, which are no more than a quarter of the user's inotify watches.
TEST(ProgramOutsideChanges, AWorkspaceOfManyFoldersOpensWithoutWaitingForItsWatches) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    // In memory where there is a place for it: a disk under load takes a minute to remove the tree.
    std::error_code ec;
    const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    tavlen::testing::TempDir projects(shm ? fs::path("/dev/shm") : fs::temp_directory_path());
    const fs::path root = projects.path() / "forest";
    constexpr int kGroves = 60, kTrees = 1000;
    for (int g = 0; g < kGroves; ++g)
        for (int t = 0; t < kTrees; ++t) fs::create_directories(root / ("grove" + std::to_string(g)) / ("tree" + std::to_string(t)));
    write_text(root / "README.md", "# Forest\n");
    std::size_t user_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> user_limit;
    ASSERT_GT(user_limit, 0u);
    const std::size_t folders = 1 + kGroves + kGroves * kTrees;
    // Every folder, or the program's share of the user's watches.
    const std::size_t walked = std::min(folders, user_limit / 4);
    using tavlen::testing::largest_inotify_watch_set;

    ::testing::internal::CaptureStderr();
    const int code = run_program(data.path(), [&](const Page& page) {
        ASSERT_TRUE(open_folder(page, root));
        ASSERT_TRUE(page.wait_for_element(".tree-item[data-path=\"README.md\"]"));
        const std::size_t at_tree = largest_inotify_watch_set();
        const auto shown = std::chrono::steady_clock::now();
        EXPECT_LT(at_tree, walked / 2);
        EXPECT_TRUE(wait_until([&] { return largest_inotify_watch_set() >= walked; }, kPatience));
        std::printf("watches when the tree showed: %zu; all %zu of %zu folders %lld ms later\n", at_tree, walked,
                    folders,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown)
                            .count()));
        // The page answers after the walk as well, and the watch took no more than its share.
        EXPECT_TRUE(page.wait_for_element(".tree-item[data-path=\"grove0\"]"));
        EXPECT_EQ(largest_inotify_watch_set(), walked);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    // Said once, when the share ran out.
    const std::string said = root.string() + ": not every folder is followed on disk";
    std::size_t times = 0;
    for (auto at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
    EXPECT_EQ(times, folders > walked ? 1u : 0u) << err;
}

// The model servers in the window: a server on this computer is added and its models shown with their
// context windows and capabilities; a public address is added only after the prompt's yes, and nothing
// is sent to it before; a server is deleted.
TEST(ProgramProviders, AddsServersShowsModelsConfirmsAPublicAddressAndDeletes) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    tavlen::testing::ScriptedServer server;
    server.load_script(tavlen::testing::ollama_preset(
        {{"qwen3:8b", json::object(),
          json{{"capabilities", {"completion", "tools", "thinking"}},
               {"model_info", {{"qwen3.context_length", 40960}}}}},
         {"nomic-embed-text", {{"family", "nomic-bert"}}, json{{"capabilities", {"embedding"}}}}}));
    // The servers that the page asked for models or tested, by id, in the order asked. The page may ask
    // the first server again at any time (a resync does): only which servers it asks tells anything.
    std::vector<std::string> asked;
    const int code = gui_page::run_window(data.path(), [&](GtkShell& shell, App&) {
        const Page page(shell.web_view());
        ASSERT_TRUE(gui_page::add_server(page, "Workstation", server.base_url()));
        ASSERT_TRUE(page.click(".provider-row[data-provider=\"Workstation\"] button.link"));
        ASSERT_TRUE(page.wait_for(
            "find('.model-row[data-model=\"qwen3:8b\"] .model-window', null)?.textContent === "
            "'40,960 tokens'"));
        EXPECT_EQ(page.text_of(".model-row[data-model=\"qwen3:8b\"] .model-caps"),
                  "toolsno visionreasoning");
        EXPECT_EQ(page.text_of(".model-row[data-model=\"nomic-embed-text\"] td:nth-child(2)"),
                  "embedding");
        page.snapshot("window-providers.png");

        // A public address asks first, and nothing is sent to it before the yes; the yes stores it (and
        // the page then tests it, as it does every server just added).
        const std::set<std::string> asked_before(asked.begin(), asked.end());
        ASSERT_EQ(asked_before.size(), 1u);
        ASSERT_TRUE(page.click(".page-head button", "Add server"));
        ASSERT_TRUE(page.type("#provider-name", "Far away"));
        ASSERT_TRUE(page.type("#provider-url", "http://203.0.113.5:11434"));
        ASSERT_TRUE(page.click(".provider-form button[type=submit]"));
        ASSERT_TRUE(page.wait_for("find('.dialog-title', 'Use a public address?')"));
        EXPECT_TRUE(page.text_of(".dialog p").starts_with("this address is not on this computer"));
        page.snapshot("window-providers-public.png");
        EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), asked_before);
        ASSERT_TRUE(page.click(".dialog button", "Yes, use it"));
        ASSERT_TRUE(
            page.wait_for("find('.provider-row[data-provider=\"Far away\"] .tag', 'internet')"));

        // Deleting asks the user in the page's own dialog and, once answered, the row goes.
        ASSERT_TRUE(page.click(".provider-row[data-provider=\"Far away\"] button", "Delete"));
        ASSERT_TRUE(page.click(".dialog button", "Delete"));
        ASSERT_TRUE(
            page.wait_for("!document.querySelector('.provider-row[data-provider=\"Far away\"]')"));
        EXPECT_TRUE(page.wait_for_element(".provider-row[data-provider=\"Workstation\"]"));
    }, {
        .on_call =
            [&](std::string_view name, std::string_view args) {
                if (name != "list_models" && name != "test_provider") return;
                const json given = json::parse(args, nullptr, false);
                asked.push_back(given.is_object() ? given.value("providerId", given.value("id", std::string())) : "");
            },
    });
    EXPECT_EQ(code, 0);
}

TEST(ProgramCompat, StopsASlowCheckAndShowsOneStartedBeforeAReload) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    tavlen::testing::ScriptedServer server;
    tavlen::testing::CapableModel model{.flavour = tavlen::testing::CapableFlavour::Ollama};
    // The long prompt takes its time, so the check is still running whatever the test does next.
    model.pace[tavlen::testing::CheckRequest::LongPrompt] = tavlen::testing::Pace{120s};
    serve_capable_model(server, model);
    const int code = gui_page::run_window(data.path(), [&](GtkShell& shell, App& app) {
        const Page page(shell.web_view());
        const std::string row = ".model-row[data-model=\"m\"]";
        const std::string at_long_prompt =
            "document.querySelector('.compat-step.current[data-check=\"long_prompt\"]')";
        ASSERT_TRUE(gui_page::add_server(page, "Lab", server.base_url()));
        ASSERT_TRUE(page.click(".provider-row[data-provider=\"Lab\"] button.link"));

        // Stopped while the long prompt is on its way: the row says so and nothing is stored.
        ASSERT_TRUE(page.click(row + " button[aria-label=\"Check compatibility of m\"]"));
        ASSERT_TRUE(page.wait_for(at_long_prompt));
        ASSERT_TRUE(page.click(".compat-progress button", "Stop"));
        ASSERT_TRUE(page.wait_for("find('" + row +
                                  " [role=alert]', 'The check was stopped; nothing was stored.')"));
        EXPECT_TRUE(page.wait_for("find('" + row + " .model-compat .muted', 'not checked')"));
        EXPECT_EQ(page.eval("return document.querySelector('.compat-report') === null"), json(true));
        page.snapshot("window-compat-stopped.png");
        const std::string lab =
            "const lab = (await window.tavlenBridge.invoke('list_providers'))[0].id;";
        EXPECT_EQ(page.eval(lab + "return await window.tavlenBridge.invoke('compat_report', "
                                  "{providerId: lab, modelId: 'm'})"),
                  json(nullptr));

        // A check started before the page reloads shows as running after it, at its current check.
        ASSERT_TRUE(page.click(row + " button[aria-label=\"Check compatibility of m\"]"));
        ASSERT_TRUE(page.wait_for(at_long_prompt));
        page.eval("setTimeout(() => location.reload(), 10); return 1");
        ASSERT_TRUE(page.wait_for("!document.querySelector('.compat-progress')"));
        ASSERT_TRUE(page.click(".provider-row[data-provider=\"Lab\"] button.link"));
        ASSERT_TRUE(page.wait_for(at_long_prompt));
        EXPECT_TRUE(page.wait_for("find('" + row +
                                  " .model-compat [role=status]', 'Checking: Long prompt')"));
        page.snapshot("window-compat-after-reload.png");
        ASSERT_TRUE(page.click(".compat-progress button", "Stop"));
        EXPECT_TRUE(page.wait_for("find('" + row + " .model-compat .muted', 'not checked')"));
        EXPECT_EQ(
            page.eval(
                lab +
                "return await window.tavlenBridge.invoke('running_compat_check', {providerId: lab})"),
            json(nullptr));
        EXPECT_TRUE(app.state()->compat_checks.lock()->empty());
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tavlen::app
