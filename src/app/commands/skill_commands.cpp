/*
 * Turns skill-pack requests into work on the skills folder. Each command packs its arguments into
 * a closure that takes the folder's path, and one shared coroutine runs that closure as blocking
 * work. The outcome comes back as JSON, or as a command error mapped from the skills failure.
 */
#include "app/commands/skill_commands.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "agent/execute.hpp"
#include "skills/catalog.hpp"
#include "skills/essentials.hpp"
#include "skills/packs.hpp"
#include "skills/updates.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

// The frame every skill command shares: the work gets the skills folder of the data folder and runs on
// the blocking pool; its value is the reply.
template <typename Fn>
core::Task<CommandResult> in_skills_folder(App& app, Fn work) {
    const fs::path root = app.state()->data_dir / "skills";
    // The job owns both the work and the path, so it borrows nothing from this coroutine while it
    // runs elsewhere. The lambda isn't mutable, so the work is called as const: a work lambda
    // marked mutable would not compile here.
    auto job = [work = std::move(work), root] { return work(root); };
    auto result = co_await run_command_work(WorkKind::Owned, "skills", std::move(job), command_error_from_skills);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return Json(*result);
}

}  // namespace

// The choice rests on the text of the code, so a kind that is neither "invalid_input" nor
// "not_found" falls through to Internal, including one added later.
CommandError command_error_from_skills(const skills::SkillsError& error) {
    const std::string_view code = skills::skills_error_code(error);
    const ErrorCode mapped = code == "invalid_input" ? ErrorCode::InvalidInput
                             : code == "not_found"   ? ErrorCode::NotFound
                                                     : ErrorCode::Internal;
    return command_error(mapped, skills::format_skills_error(error));
}

// Each body names its work before awaiting it: g++ 12 mishandles a lambda temporary inside a co_await
// expression.
core::Task<CommandResult> list_skills(App& app, Args) {
    auto work = [](const fs::path& root) { return skills::load_skill_catalog(root); };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> read_skill(App& app, Args args) {
    // The closure holds its own copy of the id because it runs after being handed away. The return
    // type is spelled out because the body returns both plain Json and std::unexpected, which
    // can't be deduced to one type.
    auto work = [id = args.string("id")](const fs::path& root) -> std::expected<Json, skills::SkillsError> {
        // What a chat gets for this name: an installed skill first, else the built-in guide.
        auto skill = skills::load_skill(root, id);
        // The guide answers only to this exact spelling, and only after the lookup came back
        // empty, so an installed skill of that name wins.
        if (!skill && id == "brainstorming")
            return Json{{"id", "brainstorming"},
                        {"name", "brainstorming"},
                        {"description", "Tavlen's built-in guide to brainstorming, offered to every chat"},
                        {"body", std::string(agent::brainstorming_guide())}};
        if (!skill) return std::unexpected(skills::SkillsError::no_skill(id));
        // The id sent back is the loaded skill's own, which can differ from the requested text
        // when the skill was asked for by name.
        return Json{{"id", skill->id}, {"name", skill->name}, {"description", skill->description}, {"body", skill->body}};
    };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> install_skill_pack(App& app, Args args) {
    // The URL is passed on as it came; this command makes no check of its own.
    auto work = [url = args.string("url")](const fs::path& root) {
        return skills::install_skill_pack(root, url);
    };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> install_essentials(App& app, Args) {
    auto work = [](const fs::path& root) { return skills::install_essentials(root); };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> essentials_current(App& app, Args) {
    // The value is a plain bool, so the reply is true or false and not a catalog.
    auto work = [](const fs::path& root) { return skills::essentials_current(root); };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> check_skill_updates(App& app, Args) {
    auto work = [](const fs::path& root) { return skills::check_skill_updates(root); };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> update_skill_pack(App& app, Args args) {
    auto work = [name = args.string("name")](const fs::path& root) {
        return skills::update_skill_pack(root, name);
    };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

core::Task<CommandResult> remove_skill_pack(App& app, Args args) {
    auto work = [name = args.string("name")](const fs::path& root) {
        return skills::remove_skill_pack(root, name);
    };
    CommandResult reply = co_await in_skills_folder(app, std::move(work));
    co_return reply;
}

}  // namespace tavlen::app
