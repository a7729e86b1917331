// Where tripline's tools keep what must outlive a run (the receiver's state and outbox, the
// console's line positions) when no option names a place. One rule for all of them:
//   $XDG_STATE_HOME/tripline         when XDG_STATE_HOME is an absolute path,
//   else $HOME/.local/state/tripline when HOME is an absolute path,
//   else none: the tool then says in one line which option to give.
// A relative or empty variable counts as unset, as the XDG base directory rules have it: a
// folder that moved with the working directory would lose the state between runs.
#pragma once

#include <optional>
#include <string>

namespace plumbing {

std::optional<std::string> tripline_state_folder();

}  // namespace plumbing
