/*
 * Checks the tool registry against values written down apart from it. A golden file fixes the
 * complete JSON of the definitions; the other tests cover the schema shapes, the level and
 * category of each id, the filtering by access, Git and team, and the exact matching of names. The
 * helpers turn definitions and id numbers into lists of names, so that offers can be compared as
 * plain vectors.
 */
#include "agent/tool_registry.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlen::agent {
namespace {

using nlohmann::json;

// getline drops the line ends and yields no empty line after a last newline, so a golden file with
// or without a final newline compares equal.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> names_of(const std::vector<json>& definitions) {
    std::vector<std::string> out;
    for (const json& d : definitions) out.push_back(d.at("function").at("name").get<std::string>());
    return out;
}

std::vector<std::string> names_of_ids(std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int id : ids) out.emplace_back(tool_name(static_cast<Tool>(id)));
    return out;
}

TEST(ToolRegistry, GitStatusDefinitionIsWrittenWithSortedKeys) {
    EXPECT_EQ(tool_definition(Tool::GitStatus).dump(),
              R"({"function":{"description":"Show the Git branch and which files are changed, staged or untracked.",)"
              R"("name":"git_status","parameters":{"properties":{},"type":"object"}},"type":"function"})");
}

// The golden file holds the thirteen definitions exactly as a model must receive them, transcribed from
// the tool table independently of the code; any drift in a description or schema shows as a line here.
TEST(ToolRegistry, AllDefinitionsMatchTheGoldenFile) {
    std::ifstream in(std::string(TAVLEN_AGENT_SOURCE_DIR) + "/tool_definitions.golden.json");
    ASSERT_TRUE(in) << "golden file missing";
    std::stringstream golden;
    golden << in.rdbuf();

    json all = json::array();
    for (Tool tool : all_tools()) all.push_back(tool_definition(tool));
    const auto want = lines_of(golden.str());
    // dump(2) indents by two spaces, so the golden file must be kept in that same layout.
    const auto got = lines_of(all.dump(2));
    // Walks only the common length and stops at the first difference, because one added line can
    // shift the lines after it. If the shorter list is a prefix of the longer, the loop finds
    // nothing and the size check below fails instead.
    for (std::size_t k = 0; k < std::min(want.size(), got.size()); ++k)
        ASSERT_EQ(got[k], want[k]) << "first difference at line " << k + 1;
    EXPECT_EQ(got.size(), want.size());
}

TEST(ToolRegistry, SchemaShapes) {
    for (Tool tool : all_tools()) {
        const json schema = tool_parameters(tool);
        EXPECT_EQ(tool_definition(tool).at("function").at("parameters"), schema);
        // These four can be called with no arguments; for them the key must be absent, not an
        // empty list.
        const bool none_required = tool == Tool::WorkspaceList || tool == Tool::GitStatus || tool == Tool::GitDiff ||
                                   tool == Tool::TeamWait;
        EXPECT_EQ(schema.contains("required"), !none_required) << tool_name(tool);
        EXPECT_EQ(schema.at("type"), "object") << tool_name(tool);
    }
    EXPECT_EQ(tool_parameters(Tool::GitStatus), json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_NE(tool_description(Tool::TeamDelegate).find(" back. Tavlen picks the worker. Jobs: "), std::string_view::npos);
    EXPECT_EQ(tool_parameters(Tool::WriteFile).at("required"), json::parse(R"(["path","content"])"));
    EXPECT_FALSE(tool_parameters(Tool::TeamDelegate).at("properties").at("inputs").contains("required"));
}

TEST(ToolRegistry, CategoriesAndLevels) {
    const ToolCategory R = ToolCategory::Read;
    const std::vector<ToolCategory> categories{R, R, R, R, R, R, ToolCategory::Write, ToolCategory::Write,
                                               ToolCategory::Execute, ToolCategory::Vcs, R, R, R};
    const AccessMode A = AccessMode::Ask;
    const std::vector<AccessMode> levels{A, A, A, A, A, A, AccessMode::Edit, AccessMode::Edit,
                                         AccessMode::Agent, AccessMode::Agent, A, A, A};
    // Stops here on a wrong count, since the loop indexes both lists by id and each holds thirteen
    // entries.
    ASSERT_EQ(all_tools().size(), kToolCount);
    for (std::size_t id = 0; id < kToolCount; ++id) {
        EXPECT_EQ(tool_category(static_cast<Tool>(id)), categories[id]) << id;
        EXPECT_EQ(tool_level(static_cast<Tool>(id)), levels[id]) << id;
    }
}

TEST(ToolRegistry, OfferedTools) {
    struct Case {
        AccessMode access;
        bool git;
        bool team;
        std::vector<std::string> names;
    };
    // The first case has both flags on and still expects nothing. Ids 3, 4 and 9 are the Git tools
    // and 10 to 12 the team tools; id 9 is missing at Ask even with Git on, as git_commit needs
    // Agent.
    const std::vector<Case> cases{
        {AccessMode::None, true, true, {}},
        {AccessMode::Ask, false, false, {"workspace_list", "workspace_read", "workspace_search", "skill_load"}},
        {AccessMode::Ask, true, true, names_of_ids({0, 1, 2, 3, 4, 5, 10, 11, 12})},
        {AccessMode::Edit, true, false, names_of_ids({0, 1, 2, 3, 4, 5, 6, 7})},
        {AccessMode::Agent, false, false, names_of_ids({0, 1, 2, 5, 6, 7, 8})},
        {AccessMode::Agent, true, true, names_of_ids({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
    };
    for (const Case& c : cases) {
        const auto offered = offered_tools(c.access, c.git, c.team);
        EXPECT_EQ(names_of(offered), c.names) << static_cast<int>(c.access) << c.git << c.team;
        for (const json& d : offered)
            EXPECT_EQ(d, tool_definition(*tool_from_name(d.at("function").at("name").get<std::string>())));
    }
}

TEST(ToolRegistry, NamesMatchExactly) {
    for (Tool tool : all_tools()) EXPECT_EQ(tool_from_name(tool_name(tool)), tool);
    // The last name is the ten characters of git_status plus a NUL. The length 11 is given because
    // a view made from the bare literal would end at the NUL and match.
    for (std::string_view name : std::initializer_list<std::string_view>{"Workspace_list", "workspace_list ", " workspace_list", "", "workspace",
                                  "git_status\n", std::string_view("git_status\0", 11)})
        EXPECT_EQ(tool_from_name(name), std::nullopt) << name;
    EXPECT_EQ(unknown_tool_text("Workspace_list"), "unknown tool Workspace_list");
}

}  // namespace
}  // namespace tavlen::agent
