#include "agent/delegate_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/comment_syntax.hpp"
#include "agent/git_prep.hpp"
#include "agent/job_records.hpp"
#include "agent/tool_paths.hpp"
#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "git/git_error.hpp"
#include "git/status.hpp"
#include "workspace/change_preview.hpp"
#include "workspace/file_read.hpp"
#include "workspace/paths.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCodeTaskSubjectChars = 80;
constexpr std::size_t kSymbolSubjectChars = 40;

PrepareError delegate_refusal(std::string text) {
    return PrepareError::invalid_arguments(std::move(text));
}

std::vector<std::string_view> path_segments(std::string_view normalised) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= normalised.size()) {
        std::size_t slash = normalised.find('/', start);
        if (slash == std::string_view::npos) slash = normalised.size();
        if (slash > start) out.push_back(normalised.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// An owned entry that climbs with "..": the refusal, naming the file it most likely means.
std::optional<std::string> owned_climb_refusal(std::string_view entry, std::string_view normalised) {
    const auto segments = path_segments(normalised);
    if (std::find(segments.begin(), segments.end(), "..") == segments.end()) return std::nullopt;
    std::vector<std::string_view> kept;
    for (auto s : segments) {
        if (s != "..") {
            kept.push_back(s);
            continue;
        }
        if (kept.empty()) return fmt::format("{} can't be owned: it is outside the workspace", entry);
        kept.pop_back();
    }
    std::string reason =
        "it goes up a folder with `..`, which an owned path may not; name the file by its path from the workspace root";
    if (!kept.empty()) reason += fmt::format(" ({} if that is the one you mean)", fmt::join(kept, "/"));
    return fmt::format("{} can't be owned: {}", entry, reason);
}

std::string needs_inputs_refusal(JobType type) {
    return fmt::format(
        "{} needs the files to work on in inputs.files, e.g. {{\"inputs\": {{\"files\": [\"game.js\"]}}}}; naming them in instructions isn't enough, the worker only sees the inputs",
        storage::to_text(type));
}

bool is_docstrings_like(JobType type) {
    return type == JobType::WriteDocstrings || type == JobType::MechanicalEdit;
}

std::string delegate_subject(const JobRequest& request) {
    if (request.job_type == JobType::CodeTask)
        return core::truncate_chars(fmt::format("{}", fmt::join(request.owned_files, ", ")),
                                    kCodeTaskSubjectChars);
    if (request.inputs.size() == 1) return request.inputs.front().path;
    if (request.inputs.size() > 1) return fmt::format("{} files", request.inputs.size());
    if (request.job_type == JobType::FindUsages && request.text)
        return fmt::format("\"{}\"", core::truncate_chars(*request.text, kSymbolSubjectChars));
    return "the diff";
}

// Reads one inputs.files entry (or an owned file, whole) into a JobInput.
std::expected<JobInput, PrepareError> read_job_input(const fs::path& root, const std::string& path,
                                                     const std::optional<FileInput::Lines>& lines) {
    auto text = read_text_for_tool(root, path);
    if (!text) return std::unexpected(text.error());
    JobInput input{.path = path, .content_hash = workspace::content_hash(*text)};
    if (!lines) {
        input.text = std::move(*text);
        return input;
    }
    const auto all = core::text_lines(*text);
    const std::uint64_t count = all.size();
    if (lines->start_line == 0 || lines->start_line > lines->end_line || lines->start_line > count)
        return std::unexpected(
            delegate_refusal(fmt::format("lines {}\u2013{} are not a range of {}, which has {} lines",
                                         lines->start_line, lines->end_line, path, count)));
    const std::uint64_t last = std::min(lines->end_line, count);
    std::vector<std::string_view> taken(all.begin() + static_cast<std::ptrdiff_t>(lines->start_line - 1),
                                        all.begin() + static_cast<std::ptrdiff_t>(last));
    input.text = fmt::format("{}", fmt::join(taken, "\n"));
    input.range_label = fmt::format("lines {}\u2013{} of {}", lines->start_line, last, count);
    return input;
}

}  // namespace

std::vector<std::string> job_writable_paths(const JobRequest& request) {
    if (!storage::job_changes_files(request.job_type)) return {};
    if (!request.owned_files.empty() || !is_docstrings_like(request.job_type)) return request.owned_files;
    std::vector<std::string> out;
    for (const auto& input : request.inputs) out.push_back(input.path);
    return out;
}

std::expected<void, workspace::WorkspaceError> preview_new_file(const fs::path& root, std::string_view path,
                                                                std::string_view content) {
    const workspace::FileChange change{std::string(path), std::nullopt, std::string(content), std::nullopt};
    auto preview =
        workspace::preview_change_set(root, std::span<const workspace::FileChange>(&change, 1), true);
    if (!preview) return std::unexpected(std::move(preview.error()));
    return {};
}

std::string budget_exceeded_message(std::span<const JobInput> inputs, const std::optional<std::string>& text,
                                    std::string_view instructions) {
    struct Item {
        std::string_view path;
        std::uint64_t size;
        std::string label;
    };
    std::vector<Item> items;
    std::uint64_t total = instructions.size() + (text ? text->size() : 0);
    for (const auto& input : inputs) {
        total += input.text.size();
        items.push_back({input.path, input.text.size(),
                         input.range_label ? *input.range_label
                                           : fmt::format("{} lines", core::text_lines(input.text).size())});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::tie(a.size, a.path, a.label) > std::tie(b.size, b.path, b.label);
    });
    std::vector<std::string> largest;
    for (std::size_t k = 0; k < items.size() && k < 3; ++k)
        largest.push_back(fmt::format("{} {} KB, {}", items[k].path, items[k].size / 1024, items[k].label));
    return fmt::format(
        "budget_exceeded: the inputs are {} KB; a job may carry at most {} KB. Largest: {}. Hand over only the part the worker reads, as {{\"path\": ..., \"start_line\": ..., \"end_line\": ...}} in inputs.files, or split the job. A file the worker changes can't be a part: if that is the one too big, do the job yourself.",
        total / 1024, kJobBudgetBytes / 1024, fmt::join(largest, ", "));
}

std::expected<void, PrepareError> check_writable_path(const fs::path& root, JobType type,
                                                      std::string_view path) {
    const std::string normalised = normalize_path_text(path);
    if (!workspace::refuse_symlinked_path(root, normalised)) {
        const std::string real = workspace_relative_path(root, normalised);
        const std::string name_it = real != normalised ? fmt::format("; name it as {}", real) : std::string();
        return std::unexpected(delegate_refusal(fmt::format(
            "{} can't be owned: it goes through a symbolic link, so the same file has a second path that a job's file lock would not cover{}",
            path, name_it)));
    }
    struct stat st {};
    // The path was read from (or checked against) the workspace already, so it is relative to the root.
    if (::lstat((root / normalised).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
        return std::unexpected(delegate_refusal(
            fmt::format("{} can't be owned: it is a hard link, so the same file has a second name that a job's file lock would not cover; change it yourself",
                        path)));
    if (type == JobType::WriteDocstrings && !comment_syntax(normalised))
        return std::unexpected(delegate_refusal(fmt::format(
            "write_docstrings can't take {}: Tavlen does not know how comments are written in that kind of file, so it could not tell that the result only adds documentation. Write its comments yourself, or use mechanical_edit and read the change",
            path)));
    return {};
}

std::expected<std::string, PrepareError> working_tree_diff_text(const fs::path& root, bool git_enabled,
                                                                JobType type) {
    if (!git_enabled)
        return std::unexpected(delegate_refusal(
            "Git is turned off for this workspace; pass the text to look at in inputs.text"));
    auto repo = git::open_repository(root);
    if (!repo) return std::unexpected(PrepareError::failed(git::git_error_message(repo.error())));
    std::string diff;
    if (type == JobType::DraftCommitMessage) {
        auto staged = git_diff_text(*repo, "", true);
        if (!staged) return std::unexpected(staged.error());
        diff = std::move(staged->diff);
    }
    if (core::trim_white_space(diff).empty()) {
        auto unstaged = git_diff_text(*repo, "", false);
        if (!unstaged) return std::unexpected(unstaged.error());
        diff = std::move(unstaged->diff);
    }
    if (core::trim_white_space(diff).empty())
        return std::unexpected(
            delegate_refusal("there are no changes to look at; pass the text in inputs.text"));
    return diff;
}

std::expected<JobRequest, PrepareError> check_delegate_call(const fs::path& root, bool git_enabled,
                                                            const DelegateArgs& args, AccessMode access) {
    const auto type = storage::parse_job_type(args.job_type);
    if (!type)
        return std::unexpected(delegate_refusal(
            fmt::format("unknown job_type {}; use one of {}", args.job_type, job_type_list(kAllJobTypes))));
    if (args.strategy && *args.strategy != "delegate_and_verify")
        return std::unexpected(delegate_refusal(fmt::format(
            "strategy {} is not available yet; use delegate_and_verify or leave it out", *args.strategy)));
    if (core::trim_white_space(args.instructions).empty())
        return std::unexpected(delegate_refusal("say what the worker should do in instructions"));
    const bool changes_files = storage::job_changes_files(*type);
    if (changes_files && access < AccessMode::Edit)
        return std::unexpected(delegate_refusal(
            fmt::format("{} changes files, so it needs Edit access or more; below that the leader only reads",
                        args.job_type)));

    JobRequest request{.instructions = args.instructions, .job_type = *type};
    if (changes_files) {
        for (const auto& entry : args.inputs.owned_files) {
            std::string normalised = normalize_path_text(entry);
            if (normalised.empty()) return std::unexpected(delegate_refusal("an owned_files entry is empty"));
            if (auto climb = owned_climb_refusal(entry, normalised))
                return std::unexpected(delegate_refusal(*climb));
            if (std::find(request.owned_files.begin(), request.owned_files.end(), normalised) ==
                request.owned_files.end())
                request.owned_files.push_back(std::move(normalised));
        }
    }
    if (*type == JobType::WriteUnitTest && request.owned_files.size() != 1)
        return std::unexpected(delegate_refusal(
            "write_unit_test needs exactly one test file to write in inputs.owned_files, e.g. {\"inputs\": {\"files\": [\"src/menu.js\"], \"owned_files\": [\"tests/menu.test.js\"]}}; the code under test goes in inputs.files"));
    if (*type == JobType::CodeTask && request.owned_files.empty())
        return std::unexpected(delegate_refusal(
            "code_task needs the files the worker may write in inputs.owned_files, e.g. {\"inputs\": {\"owned_files\": [\"src/menu.js\"]}}; it may only change those"));

    std::vector<std::string> existing_owned;
    for (const auto& path : request.owned_files) {
        auto hash = workspace::current_file_hash(root, path);
        if (!hash)
            return std::unexpected(
                delegate_refusal(fmt::format("{} can't be owned: {}", path, hash.error().message())));
        if (*hash) {
            existing_owned.push_back(path);
            continue;
        }
        if (is_docstrings_like(*type))
            return std::unexpected(delegate_refusal(
                fmt::format("{} only changes files that exist, and {} does not; use code_task to create it",
                            args.job_type, path)));
        if (auto ok = preview_new_file(root, path, ""); !ok)
            return std::unexpected(
                delegate_refusal(fmt::format("{} can't be owned: {}", path, ok.error().message())));
    }

    const bool every_input_changes = is_docstrings_like(*type) && request.owned_files.empty();
    std::vector<std::string> listed;
    for (const auto& entry : args.inputs.files) {
        std::string normalised = normalize_path_text(entry.path);
        if (std::find(listed.begin(), listed.end(), normalised) != listed.end())
            return std::unexpected(delegate_refusal(fmt::format(
                "{} is listed more than once in inputs.files; give it once, as one line range that covers every part the worker needs or as the whole file",
                entry.path)));
        const bool changeable =
            every_input_changes || std::find(request.owned_files.begin(), request.owned_files.end(),
                                             normalised) != request.owned_files.end();
        if (entry.lines && changeable)
            return std::unexpected(
                delegate_refusal(fmt::format("{} is a file the worker may change, so it needs all of it; a line range is only for read-only context",
                                             entry.path)));
        listed.push_back(std::move(normalised));
    }

    std::vector<std::string> read;
    for (const auto& path : existing_owned) {
        auto input = read_job_input(root, path, std::nullopt);
        if (!input) return std::unexpected(input.error());
        request.inputs.push_back(std::move(*input));
        read.push_back(path);
    }
    for (std::size_t k = 0; k < args.inputs.files.size(); ++k) {
        if (std::find(read.begin(), read.end(), listed[k]) != read.end()) continue;
        const auto& entry = args.inputs.files[k];
        auto input = read_job_input(root, entry.path, entry.lines);
        if (!input) return std::unexpected(input.error());
        request.inputs.push_back(std::move(*input));
        read.push_back(listed[k]);
    }

    request.text = core::non_blank(args.inputs.text);
    switch (*type) {
        case JobType::SummarizeFile:
        case JobType::WriteDocstrings:
        case JobType::WriteUnitTest:
        case JobType::MechanicalEdit:
            if (request.inputs.empty()) return std::unexpected(delegate_refusal(needs_inputs_refusal(*type)));
            break;
        case JobType::FindUsages:
            if (!request.text)
                return std::unexpected(
                    delegate_refusal("find_usages needs the symbol to look for in inputs.text"));
            break;
        case JobType::DraftCommitMessage:
        case JobType::ReviewDiff:
            if (!request.text && request.inputs.empty()) {
                auto diff = working_tree_diff_text(root, git_enabled, *type);
                if (!diff) return std::unexpected(diff.error());
                request.text = std::move(*diff);
            }
            break;
        case JobType::CodeTask:
            break;
    }
    request.acceptance = core::non_blank(args.acceptance);
    request.wait = args.wait.value_or(!changes_files);
    request.worker = args.worker;
    request.reason = args.reason;

    std::uint64_t total = request.instructions.size() + (request.text ? request.text->size() : 0);
    for (const auto& input : request.inputs) total += input.text.size();
    if (total > kJobBudgetBytes)
        return std::unexpected(
            delegate_refusal(budget_exceeded_message(request.inputs, request.text, request.instructions)));

    for (const auto& path : job_writable_paths(request))
        if (auto ok = check_writable_path(root, *type, path); !ok) return std::unexpected(ok.error());

    request.title = fmt::format("Delegate {}: {}", storage::to_text(*type), delegate_subject(request));
    return request;
}

}  // namespace tavlen::agent
