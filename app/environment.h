// The environment check and the UI's start-up answer: which of git, gh and codex run, which
// GitHub account gh is signed in to and gh's git protocol, kept as a snapshot in the store until
// the reviewer asks for a fresh check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_fwd.h"
#include "internal/domain/records.h"

namespace tamberlow::app {

// The account status RefreshAccount answers: "authenticated" with the user, or the kind of the
// classified GitHub failure with its message.
inline constexpr std::string_view AccountAuthenticated = "authenticated";

struct AccountState {
  std::string Status;
  std::optional<domain::GitHubUser> User;  // left out when absent
  std::string Message;                     // left out when empty
  bool operator==(const AccountState&) const = default;
};

// Whether a stored environment snapshot can be used as it is: it has a check time, the protocol
// "https" or "ssh", and exactly one record each for git, gh and codex with a known state; an
// account, when present, has a login that is not blank.
bool validEnvironmentState(const domain::EnvironmentState& state);

TAMBERLOW_JSON_DECLARE(AccountState);

}  // namespace tamberlow::app
