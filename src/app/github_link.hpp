#pragma once

// Which GitHub repository a workspace belongs to: the link stored with it, else its git remote origin.

#include <expected>
#include <optional>
#include <string_view>

#include "app/command_error.hpp"
#include "github/records.hpp"

namespace tavlen::app {

struct AppState;

struct LinkState {
    enum class From { Linked, Origin, None };
    std::optional<github::RepoRef> repo;
    From from = From::None;
    bool operator==(const LinkState&) const = default;
};

// "linked", "origin" or "none".
std::string_view link_from_text(LinkState::From from);

// A stored link holding "/" wins; otherwise origin of the workspace's repository when it names a
// repository on the GitHub web host. A folder in no repository, no origin or an origin elsewhere give
// none. Fails only when the database read or the workspace lookup fails. Blocks on git; the caller must
// not hold the database lock.
std::expected<LinkState, CommandError> link_state(AppState& state, std::string_view workspace_id);

}  // namespace tavlen::app
