/*
 * Checks path handling against real temporary folders, since links and missing parts matter as
 * much as spelling. The first tests call the text and workspace-relative forms directly. The
 * fixture then sets up a home, a project and an unrelated folder and sends lookups through a
 * replaceable environment, so the machine's own home folder plays no part. The last test covers
 * the refusals and the text a changing tool receives.
 */
#include "agent/tool_paths.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

TEST(NormalizePathText, Table) {
    // The no-break space and "a" are separate literals because a hex escape takes in as many hex
    // digits as follow, and "a" is one. ".." survives in "/x/../y": the text form does not fold
    // it.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {" ./src\\lib.rs ", "src/lib.rs"}, {"a//b/./c/", "a/b/c"}, {"/x/../y", "/x/../y"}, {".", ""},
        {"", ""},                          {"/", "/"},           {"\\\\a\\.\\b", "/a/b"}, {"\xC2\xA0" "a\t", "a"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(normalize_path_text(text), want) << text;
}

TEST(WorkspaceRelativePath, ResolvesTheExistingPartOnly) {
    tavlen::testing::TempDir root;
    tavlen::testing::TempDir elsewhere;
    const fs::path& r = root.path();
    fs::create_directories(r / "docs");
    EXPECT_EQ(workspace_relative_path(r, "docs/new/file.md"), "docs/new/file.md");
    EXPECT_EQ(workspace_relative_path(r, ".\\docs//new/file.md"), "docs/new/file.md");

    // remove() deletes a folder only when it is empty, so this also relies on the lookups above
    // having created nothing in docs.
    fs::remove(r / "docs");
    fs::create_directories(r / "manual");
    fs::create_directory_symlink(r / "manual", r / "docs");
    EXPECT_EQ(workspace_relative_path(r, "docs/new/file.md"), "manual/new/file.md");
    EXPECT_EQ(workspace_relative_path(r, "docs"), "manual");

    // This removes the link and not manual. The new link leads out of the root, so the path comes
    // back as written instead of showing the outside place.
    fs::remove(r / "docs");
    fs::create_directory_symlink(elsewhere.path(), r / "docs");
    EXPECT_EQ(workspace_relative_path(r, "docs/new/file.md"), "docs/new/file.md");

    EXPECT_EQ(workspace_relative_path(r, "../x"), "../x");
    EXPECT_EQ(workspace_relative_path(r, "/abs//x"), "/abs/x");
    EXPECT_EQ(workspace_relative_path(r, ""), "");
}

class ResolveToolPath : public ::testing::Test {
protected:
    ResolveToolPath() {
        context.root = project.path();
        context.outside_reads = true;
    }

    std::expected<std::optional<OutsideTarget>, PrepareError> resolve(std::string_view text, bool wants_folder) {
        return resolve_tool_path(context, text, wants_folder, env);
    }

    // An unexpected success is noted here and gives a default error, so the caller can still
    // compare.
    PrepareError refusal(std::string_view text, bool wants_folder) {
        auto r = resolve(text, wants_folder);
        EXPECT_FALSE(r.has_value()) << text;
        return r ? PrepareError{} : r.error();
    }

    tavlen::testing::TempDir home;
    tavlen::testing::TempDir project;
    tavlen::testing::TempDir elsewhere;
    ToolContext context;
    // Tests assign a new function to change the home folder; resolve() passes whatever is stored
    // at the time of the call.
    EnvLookup env = [this](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home.path().string();
        return std::nullopt;
    };
};

TEST_F(ResolveToolPath, HomeFormsGiveOutsideTargets) {
    const std::string h = home.path().string();
    auto listing = resolve("~", true);
    // Two layers are checked before the dereferences below: the call was not refused, and it gave
    // an outside target rather than none.
    ASSERT_TRUE(listing.has_value() && listing->has_value());
    EXPECT_EQ((*listing)->folder, home.path());
    EXPECT_EQ((*listing)->name, "");
    EXPECT_EQ((*listing)->path_text, h);
    EXPECT_EQ((*listing)->reason, h + " is outside the project");
    EXPECT_EQ((*listing)->preview,
              (storage::ActionPreview{storage::ActionPreview::Outside{h, h + " is outside the project"}}));

    tavlen::testing::write_text_file(home.path() / "notes.txt", "n");
    for (std::string_view text : {"~/notes.txt", "~\\notes.txt", "~//notes.txt"}) {
        auto read = resolve(text, false);
        ASSERT_TRUE(read.has_value() && read->has_value()) << text;
        EXPECT_EQ((*read)->folder, home.path());
        EXPECT_EQ((*read)->name, "notes.txt");
    }

    tavlen::testing::write_text_file(home.path() / ".ssh/id_ed25519", "key");
    EXPECT_EQ(refusal("~/.ssh/id_ed25519", false),
              PrepareError::not_allowed(h + "/.ssh/id_ed25519: may contain SSH keys"));

    // Without HOME, USERPROFILE names the home folder; without either, "~" is a plain name in the project.
    env = [this](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "USERPROFILE") return home.path().string();
        return std::nullopt;
    };
    EXPECT_EQ((*resolve("~/notes.txt", false))->folder, home.path());
    env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    // The candidate is a missing "~/notes.txt" under the project root, so the workspace rules get
    // to answer.
    EXPECT_EQ(resolve("~/notes.txt", false), std::nullopt);
}

TEST_F(ResolveToolPath, InsideMissingAndLinkedPaths) {
    const fs::path& r = project.path();
    tavlen::testing::write_text_file(elsewhere.path() / "data.txt", "d");
    fs::create_symlink(elsewhere.path() / "data.txt", r / "link.txt");
    // The link lies in the project but its target does not, so it counts as outside and the result
    // carries the target's name, not link.txt.
    auto linked = resolve("link.txt", false);
    ASSERT_TRUE(linked.has_value() && linked->has_value());
    EXPECT_EQ((*linked)->folder, elsewhere.path());
    EXPECT_EQ((*linked)->name, "data.txt");
    EXPECT_EQ((*linked)->path_text, (elsewhere.path() / "data.txt").string());

    tavlen::testing::write_text_file(r / "src/a.rs", "a");
    // Comparing with nullopt holds only for a success without a target; a refusal would fail it.
    // The four are an existing file, one still to be created, a missing absolute path, and a ".."
    // that comes back inside.
    for (std::string_view inside : {"src/a.rs", "new/file.txt", "/no/such/place/x", "src/../src/a.rs"})
        EXPECT_EQ(resolve(inside, false), std::nullopt) << inside;
    EXPECT_EQ(resolve((r / "src/a.rs").string(), false), std::nullopt);
    // Relative and missing, but it folds to a place outside the project, so it is refused instead
    // of left to the workspace rules.
    EXPECT_EQ(refusal("../sibling/missing.txt", false), PrepareError::failed("does not exist: ../sibling/missing.txt"));

    const std::string data = (elsewhere.path() / "data.txt").string();
    EXPECT_EQ(refusal(data, true), PrepareError::invalid_arguments(data + " is a file; read it with workspace_read"));
    // The messages show resolved paths, so these two need a system where /etc and /etc/hosts are
    // not links.
    EXPECT_EQ(refusal("/etc", false), PrepareError::invalid_arguments("/etc is a folder; list it with workspace_list"));
    EXPECT_EQ(refusal("/etc/hosts", true),
              PrepareError::invalid_arguments("/etc/hosts is a file; read it with workspace_read"));

    context.outside_reads = false;
    EXPECT_EQ(resolve("/etc/hosts", false), std::nullopt);
    EXPECT_EQ(resolve("~", true), std::nullopt);
}

TEST(ReadTextForTool, RefusalsAndText) {
    tavlen::testing::TempDir root;
    const fs::path& r = root.path();
    tavlen::testing::write_text_file(r / ".env", "KEY=1\n");
    // 3250586 / 1048576 is just over 3.1, which the message rounds to 3.1 MB.
    tavlen::testing::write_text_file(r / "big.txt", std::string(3250586, 'x'));
    // The length is given because the literal would otherwise end at its zero byte.
    tavlen::testing::write_text_file(r / "f.bin", std::string("a\0b", 3));
    tavlen::testing::write_text_file(r / "bom.txt", "\xEF\xBB\xBFhello\n");

    EXPECT_EQ(read_text_for_tool(r, ".env").error(),
              PrepareError::not_allowed(".env may contain secrets, so Tavlen does not read it"));
    EXPECT_EQ(read_text_for_tool(r, "big.txt").error(),
              PrepareError::failed("big.txt is 3.1 MB, over the 2 MB limit for this; workspace_read can still read it a "
                                   "line range at a time"));
    EXPECT_EQ(read_text_for_tool(r, "f.bin").error(), PrepareError::failed("f.bin is not a text file"));
    // Only the kind is compared, as the wording comes from the workspace reader.
    EXPECT_EQ(read_text_for_tool(r, "missing.txt").error().kind, PrepareError::Kind::Failed);
    EXPECT_EQ(read_text_for_tool(r, "../x").error().kind, PrepareError::Kind::Failed);
    EXPECT_EQ(read_text_for_tool(r, "bom.txt").value(), "hello\n");
}

}  // namespace
}  // namespace tavlen::agent
