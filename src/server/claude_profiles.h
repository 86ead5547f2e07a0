// Claude Code account profiles as the admin API keeps them: the checks on
// names, display names, e-mail addresses and configuration paths, the
// vault changes of the profile routes, and the shapes they answer with.
// Plain functions, so they are tested without a daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vault/claude_portable.h"
#include "vault/state.h"

namespace kelvo::server {

inline constexpr const char* kProfileNotFound = "Claude profile not found";
inline constexpr const char* kBadTitle = "enter a name between 1 and 100 characters";
inline constexpr const char* kBadProfileName = "profile name must use lowercase letters, digits, hyphens or underscores";
inline constexpr const char* kBadEmail = "enter the email address used to sign in to Claude";
inline constexpr const char* kOneSource = "choose one Dravlen configuration source";
inline constexpr const char* kRelativeConfig = "Dravlen configuration must be an absolute path";
inline constexpr const char* kOtherAccount =
    "this profile already has an account; create a different profile for a different email address";
inline constexpr const char* kNoCopySource = "choose another account or the old Claude Code installation to copy from";
inline constexpr const char* kLegacyTitle = "Claude Code before accounts";

// Whether name is 1 to 48 characters of a-z, 0-9, "_" and "-", the first
// a letter or digit.
bool validClaudeProfileName(std::string_view name);

// Throws kBadTitle (InvalidInput) unless text holds 1 to 100 code points
// and none of U+0000-U+001F, U+007F-U+009F.
void validateClaudeTitle(std::string_view text);

// The address when text is exactly one e-mail address and nothing else: a
// dot-atom local part, "@", and a dot-atom domain or a [domain literal].
// Display names, angle brackets, comments, quoted local parts and
// surrounding white space give nullopt.
std::optional<std::string> parseSingleAddress(std::string_view text);

// "claude-" and 26 random characters of a-z and 2-7.
std::string newClaudeProfileName();

// An absolute path cleaned lexically: repeated and trailing "/" dropped,
// "." elements removed, ".." removing the element before it (never above
// "/"). Throws kRelativeConfig (InvalidInput) when path does not begin
// with "/".
std::string cleanAbsolutePath(std::string_view path);

// A PUT /api/claude-profiles body, trimmed and checked: the profile to
// store (name filled in) and whether it came with a display name. The
// configuration source is checked for count and form, not for content:
// useCurrent is left for the caller to fill in the text.
struct ClaudeProfileRequest {
  vault::ClaudeProfile profile;
  bool useCurrent = false;
};
// Throws base::Error (InvalidInput) with the messages above, in the order:
// display name (when the name is empty or a display name is given), name,
// e-mail, one source, absolute path.
ClaudeProfileRequest checkClaudeProfileRequest(const base::Json& body);

// Stores the profile whole under its name. An existing profile with an
// e-mail address that differs other than in letter case is refused
// (kOtherAccount, InvalidInput); without a display name the stored one stays.
void putClaudeProfile(vault::State& state, vault::ClaudeProfile profile);
// Sets the display name of an existing profile; throws kProfileNotFound
// (InvalidInput: the rename route answers it 400).
void renameClaudeProfile(vault::State& state, const std::string& name, const std::string& displayName);

// The profile without its configuration text.
base::OJson profileView(vault::ClaudeProfile profile);
// One entry of the list: the view plus "direct" (no configuration at all).
base::OJson listedProfile(const vault::ClaudeProfile& profile);
// Every profile as listed, sorted by name.
base::OJson listedProfiles(const vault::State& state);

// The rest of the first line of "dravlen status --porcelain" output that
// begins "verdict=", or "unknown".
std::string statusVerdict(std::string_view output);

// The configuration sources a copy may start from: every profile (by
// title, byte order) with the summary of its directory, then the old
// configurations that are not redundant, as given (newest first). Throws
// the first summary's error.
base::OJson claudeSources(const std::string& stateDir, const vault::State& state,
                          const std::vector<vault::LegacyClaude>& legacy);

// The copy source for target: an old configuration when from begins with
// "legacy", else the directory of another existing profile; "" when there
// is none.
std::string copySource(const std::string& stateDir, const vault::State& state, const std::string& target,
                       const std::string& from);

}  // namespace kelvo::server
